/*
 * Checks how a request path is turned into a file inside a dist folder and loaded with its MIME
 * type. Each test gets a real folder tree with ordinary files, one file outside dist and two
 * symbolic links. The tests run tables of paths through the resolver or the loader and compare the
 * file, the bytes or the kind of error. A separate check covers how the dist folder's own path is
 * built.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TempDir.h"
#include "web/BundleResource.h"

namespace fs = std::filesystem;
using quorvel::web::BundleSchemeError;
using quorvel::web::loadBundleResource;
using quorvel::web::resolveBundlePath;

namespace {

// A bundle's Resources folder with a small dist and a secret beside it.
class BundleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base = dir.path();
    root = base / "Resources" / "dist";
    fs::create_directories(root / "assets" / "deep");
    write(root / "index.html", "<!doctype html><title>t</title>");
    write(root / "main.js", "export const x = 1;\n");
    write(root / "style.css", "body{}");
    write(root / "assets" / "deep" / "logo.svg", "<svg/>");
    write(root / "data.qzx9", "opaque");
    write(root / "with space.txt", "spaced");
    write(base / "Resources" / "secret.txt", "outside");
    // Both links sit in dist: leak.txt points out of it and has to be refused, alias.js points to
    // a neighbour and resolves to that file.
    fs::create_symlink(base / "Resources" / "secret.txt", root / "leak.txt");
    fs::create_symlink(root / "main.js", root / "alias.js");
  }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // The resolver's answers are compared as plain strings, so the expected path needs its links
  // resolved too, including any above the temporary folder.
  std::string real(const fs::path& p) { return fs::canonical(p).string(); }

  quorvel::testsupport::TempDir dir{"quorvel-scheme"};
  fs::path base, root;
};

}  // namespace

// Dot segments are worked out before the lookup: /assets/./deep/../deep/logo.svg enters deep,
// leaves it and enters it again, ending at assets/deep/logo.svg.
TEST_F(BundleFixture, ResolvesPathsInsideDist) {
  struct Case {
    const char* path;
    fs::path expected;
  } cases[] = {
      {"", root / "index.html"},
      {"/", root / "index.html"},
      {"/index.html", root / "index.html"},
      {"/assets/deep/logo.svg", root / "assets" / "deep" / "logo.svg"},
      {"/assets/./deep/../deep/logo.svg", root / "assets" / "deep" / "logo.svg"},
      {"/with%20space.txt", root / "with space.txt"},
      {"/alias.js", root / "main.js"},  // a link that stays inside is served
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolveBundlePath(root.string(), c.path), real(c.expected)) << c.path;
}

// Two kinds of refusal are told apart. A path that decodes but names no file inside dist is
// fileDoesNotExist: /%2e%2e/secret.txt decodes to /../secret.txt, a file that is really there, but
// outside. A broken escape or an encoded NUL is badURL.
TEST_F(BundleFixture, RefusesWhatIsNotAFileInsideDist) {
  struct Case {
    const char* path;
    BundleSchemeError::Kind kind;
  } cases[] = {
      {"/%2e%2e/secret.txt", BundleSchemeError::Kind::fileDoesNotExist},
      {"/%2E%2E/%2e%2e/Resources/secret.txt", BundleSchemeError::Kind::fileDoesNotExist},
      {"/../secret.txt", BundleSchemeError::Kind::fileDoesNotExist},
      {"/%2e%2e", BundleSchemeError::Kind::fileDoesNotExist},
      {"/.", BundleSchemeError::Kind::fileDoesNotExist},
      {"/assets", BundleSchemeError::Kind::fileDoesNotExist},        // a directory
      {"/assets/deep/", BundleSchemeError::Kind::fileDoesNotExist},  // a directory
      {"/missing.html", BundleSchemeError::Kind::fileDoesNotExist},
      {"/leak.txt", BundleSchemeError::Kind::fileDoesNotExist},  // link out of dist
      {"/index.html%00.png", BundleSchemeError::Kind::badURL},   // encoded NUL
      {"/bad%zzescape", BundleSchemeError::Kind::badURL},
  };
  for (const auto& c : cases) {
    try {
      resolveBundlePath(root.string(), c.path);
      ADD_FAILURE() << c.path << " was served";
    } catch (const BundleSchemeError& e) {
      EXPECT_EQ(e.kind, c.kind) << c.path;
    }
  }
}

TEST_F(BundleFixture, LoadsWholeFileWithItsMimeType) {
  struct Case {
    const char* path;
    const char* mime;
    std::string bytes;
  } cases[] = {
      {"/", "text/html", "<!doctype html><title>t</title>"},
      {"/main.js", "application/javascript", "export const x = 1;\n"},
      {"/style.css", "text/css", "body{}"},
      {"/assets/deep/logo.svg", "image/svg+xml", "<svg/>"},
      {"/data.qzx9", "application/octet-stream", "opaque"},  // unknown extension
  };
  for (const auto& c : cases) {
    auto resource = loadBundleResource(root.string(), std::string_view(c.path));
    EXPECT_EQ(resource.mimeType, c.mime) << c.path;
    EXPECT_EQ(resource.bytes, c.bytes) << c.path;
  }
}

// No path at all is not the same as an empty path, which resolves to index.html.
TEST_F(BundleFixture, MissingRequestPathIsBadURL) {
  try {
    loadBundleResource(root.string(), std::nullopt);
    ADD_FAILURE() << "served without a URL";
  } catch (const BundleSchemeError& e) {
    EXPECT_EQ(e.kind, BundleSchemeError::Kind::badURL);
  }
}

// An ordinary user is stopped by the cleared permission bits, so one check is enough. For root the
// check moves to a child process, and the base folder, created with mode 0700, first gets execute
// bits so that the child can pass through it.
TEST_F(BundleFixture, UnreadableFileIsFileDoesNotExist) {
  fs::permissions(root / "main.js", fs::perms::none);
  if (geteuid() != 0) {
    EXPECT_THROW(loadBundleResource(root.string(), std::string_view("/main.js")), BundleSchemeError);
    return;
  }
  // Root reads any file: look as an unprivileged user, in a child. The other
  // files must still load, so the refusal is the permission's, not the path's.
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first: once the user id is given up, the process may no longer
    // change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    try {
      loadBundleResource(root.string(), std::string_view("/index.html"));
    } catch (...) {
      // The child leaves through _exit everywhere, so the fixture's clean-up does not remove the
      // folder under the parent and GoogleTest does not report twice.
      _exit(11);
    }
    try {
      loadBundleResource(root.string(), std::string_view("/main.js"));
      _exit(12);
    } catch (const BundleSchemeError&) {
      _exit(0);
    } catch (...) {
      _exit(13);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Only a child that exited by itself has an exit code to read; one killed by a signal fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no user switch, 11: index.html refused, "
                                       "12: main.js served, 13: another error";
}

TEST(BundleRoot, IsDistInsideResourcesNormalised) {
  // The dot and the Resources/.. pair cancel out, leaving /opt/q/Resources, to which dist is
  // added.
  EXPECT_EQ(quorvel::web::distRoot("/opt/q/./Resources/../Resources"), "/opt/q/Resources/dist");
}
