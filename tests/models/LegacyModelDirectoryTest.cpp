/*
 * Checks that a leftover model directory is deleted only when everything in it matches a fixed
 * description, and otherwise stays as it was. Each test builds a tree in its own temporary
 * directory, calls remove() on the object from describe(), and compares the outcome and the disk
 * afterwards. The table-driven test covers the contents of the directory, with snapshots taken
 * before and after the call. The later tests cover the parent, file ownership and permissions, and
 * some of these skip themselves unless run as root.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "models/FilePrimitives.h"
#include "models/LegacyModelDirectory.h"
#include "tests/models/StoreFixture.h"

namespace ostrevo::models {
namespace {

using namespace ostrevo::models::testing;
using Outcome = LegacyModelDirectory::Outcome;

const std::string kStaging = "6A2B1C3D-0E4F-4A5B-8C6D-7E8F9A0B1C2D";

// The numbers are upper limits, not exact sizes: the cases below accept a model.bin of 90 or 100
// bytes and refuse one of 101. Files in extras may have any name, and are held to the largest
// listed size, here 100.
LegacyModelDirectory describe(const fs::path& parent) {
  return LegacyModelDirectory(parent, "Models", {{"model.bin", 100}, {"tokenizer.json", 20}},
                              {"extras"}, {"downloads"}, {"model.bin.part"});
}

// Every path below root, to see that nothing changed.
std::vector<std::string> snapshot(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload turns a missing root into an empty list instead of an exception. Links
  // are listed but not followed, so a link's target shows up only if it lies below root itself.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    out.push_back(fs::relative(it->path(), root).string());
  // Directory iteration order is unspecified, so two snapshots are comparable only once sorted.
  // They hold names, not file contents.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LegacyModelDirectory, Outcomes) {
  // build receives a path that does not exist yet, nor does its parent, so each case decides what
  // is created there, if anything.
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> build;
    Outcome expected;
  };
  const std::string model(100, 'm');
  const std::vector<Case> cases = {
      {"only the model file", [&](auto& d) { writeFile(d / "model.bin", model); },
       Outcome::removed(100)},
      {"everything that may be there",
       [&](auto& d) {
         // The sizes add up to the expected 195: 90 for the model, 2 for "{}", 100 for the extras
         // file and 3 for the partial download. The empty second staging folder adds nothing.
         writeFile(d / "model.bin", std::string(90, 'm'));
         writeFile(d / "tokenizer.json", "{}");
         writeFile(d / "extras/any-name", std::string(100, 'x'));
         writeFile(d / "downloads" / kStaging / "model.bin.part", "123");
         fs::create_directories(d / "downloads/aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
       },
       Outcome::removed(90 + 2 + 100 + 3)},
      {"empty directory", [](auto& d) { fs::create_directories(d); }, Outcome::removed(0)},
      {"a note saved there",
       [&](auto& d) {
         writeFile(d / "model.bin", model);
         writeFile(d / "notes.txt", "mine");
       },
       Outcome::kept("unexpected notes.txt")},
      {"model file too large", [](auto& d) { writeFile(d / "model.bin", std::string(101, 'm')); },
       Outcome::kept("unexpected model.bin")},
      {"model file is a directory", [](auto& d) { fs::create_directories(d / "model.bin"); },
       Outcome::kept("unexpected model.bin")},
      {"model file is a link",
       [&](auto& d) {
         // The target has an acceptable size, so only its being a link can cause the refusal. It
         // lies inside the temporary directory, so the snapshot would also notice its removal.
         writeFile(d.parent_path() / "elsewhere.bin", model);
         fs::create_directories(d);
         fs::create_symlink(d.parent_path() / "elsewhere.bin", d / "model.bin");
       },
       Outcome::kept("unexpected model.bin")},
      {"file folder entry over the largest size",
       [](auto& d) { writeFile(d / "extras/big", std::string(101, 'x')); },
       Outcome::kept("unexpected extras/big")},
      {"subdirectory in a file folder", [](auto& d) { fs::create_directories(d / "extras/sub"); },
       Outcome::kept("unexpected extras/sub")},
      {"file folder is a link",
       [](auto& d) {
         fs::create_directories(d.parent_path() / "real-extras");
         fs::create_directories(d);
         fs::create_symlink(d.parent_path() / "real-extras", d / "extras");
       },
       Outcome::kept("unexpected extras")},
      {"staging folder not named by a UUID",
       [](auto& d) { fs::create_directories(d / "downloads/not-a-uuid"); },
       Outcome::kept("unexpected downloads/not-a-uuid")},
      {"staging entry that is a file", [](auto& d) { writeFile(d / "downloads" / kStaging, ""); },
       Outcome::kept("unexpected downloads/" + kStaging)},
      {"staging folder with another name",
       [](auto& d) { writeFile(d / "downloads" / kStaging / "model.bin", "x"); },
       Outcome::kept("unexpected downloads/" + kStaging + "/model.bin")},
      {"not a directory", [](auto& d) { writeFile(d, "x"); }, Outcome::kept("not a directory")},
      {"a link to a directory",
       [](auto& d) {
         fs::create_directories(d.parent_path() / "real");
         fs::create_symlink(d.parent_path() / "real", d);
       },
       Outcome::kept("not a directory")},
      {"nothing there", [](auto& d) { fs::create_directories(d.parent_path()); },
       Outcome::absent()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path parent = tmp / "Old App";
    const fs::path dir = parent / "Models";
    c.build(dir);
    // Taken after build and from the top of the temporary directory, so changes to the parent or
    // to link targets count too.
    const auto before = snapshot(tmp.path());
    const auto outcome = describe(parent).remove();
    EXPECT_EQ(outcome.kind, c.expected.kind);
    EXPECT_EQ(outcome.bytes, c.expected.bytes);
    EXPECT_EQ(outcome.reason, c.expected.reason);
    // The absent case takes the else branch as well: there the empty parent must survive, because
    // nothing was removed from it.
    if (c.expected.kind == Outcome::Kind::removed) {
      EXPECT_FALSE(existsNoFollow(dir));
      EXPECT_FALSE(existsNoFollow(parent)) << "an otherwise empty parent goes too";
    } else {
      EXPECT_EQ(snapshot(tmp.path()), before) << "nothing may change";
    }
  }
}

TEST(LegacyModelDirectory, ParentIsTidiedOnlyWhenNothingElseIsThere) {
  {
    TempDir tmp;
    writeFile(tmp / "App/Models/model.bin", "m");
    // This file neither keeps the parent alive nor counts in the bytes: the outcome is 1, for the
    // "m" alone.
    writeFile(tmp / "App/.DS_Store", "finder");
    EXPECT_EQ(describe(tmp / "App").remove(), Outcome::removed(1));
    EXPECT_FALSE(existsNoFollow(tmp / "App"));
  }
  {
    TempDir tmp;
    writeFile(tmp / "App/Models/model.bin", "m");
    writeFile(tmp / "App/settings.plist", "keep");
    EXPECT_EQ(describe(tmp / "App").remove(), Outcome::removed(1));
    EXPECT_FALSE(existsNoFollow(tmp / "App/Models"));
    EXPECT_EQ(readFile(tmp / "App/settings.plist"), "keep");
    EXPECT_EQ(snapshot(tmp / "App"), std::vector<std::string>{"settings.plist"});
  }
}

TEST(LegacyModelDirectory, ParentThatIsALinkKeepsTheDirectory) {
  TempDir tmp;
  // The directory behind the link would be removable by itself, so the linked parent is the sole
  // reason to keep it.
  writeFile(tmp / "real/Models/model.bin", "m");
  fs::create_symlink(tmp / "real", tmp / "linked");
  EXPECT_EQ(describe(tmp / "linked").remove(), Outcome::kept("parent is not a directory"));
  EXPECT_TRUE(existsNoFollow(tmp / "real/Models/model.bin"));
}

TEST(LegacyModelDirectory, ThingsOwnedByAnotherUserAreNotTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const uid_t nobody = 65534;
  {
    TempDir tmp;
    writeFile(tmp / "App/Models/model.bin", "m");
    ASSERT_EQ(::chown((tmp / "App/Models").c_str(), nobody, nobody), 0);
    EXPECT_EQ(describe(tmp / "App").remove(), Outcome::kept("owned by another user"));
    EXPECT_TRUE(existsNoFollow(tmp / "App/Models/model.bin"));
  }
  {
    TempDir tmp;
    writeFile(tmp / "App/Models/model.bin", "m");
    // Here the directory still belongs to the caller and only one file does not, which gives a
    // different reason from the block above.
    ASSERT_EQ(::chown((tmp / "App/Models/model.bin").c_str(), nobody, nobody), 0);
    EXPECT_EQ(describe(tmp / "App").remove(), Outcome::kept("unreadable model.bin"));
    // The tree can be reused because the previous call kept it. model.bin goes back to root so
    // that the foreign file in extras is the only obstacle left.
    writeFile(tmp / "App/Models/extras/x", "x");
    ::chown((tmp / "App/Models/model.bin").c_str(), 0, 0);
    ASSERT_EQ(::chown((tmp / "App/Models/extras/x").c_str(), nobody, nobody), 0);
    EXPECT_EQ(describe(tmp / "App").remove(), Outcome::kept("unexpected extras/x"));
  }
}

TEST(LegacyModelDirectory, ParentThatCannotBeWrittenKeepsEverything) {
  // As an unprivileged user in a child: the directory is the user's own, its
  // parent is not writable, so the rename aside fails before anything changes.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  // Mode 0711 lets the unprivileged child pass through the temporary directory to reach App.
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0711);
  writeFile(tmp / "App/Models/model.bin", "m");
  // Both the directory and its file must belong to the child's user, or the ownership check would
  // answer before the rename is tried.
  ASSERT_EQ(::chown((tmp / "App/Models").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((tmp / "App/Models/model.bin").c_str(), 65534, 65534), 0);
  ::chmod((tmp / "App").c_str(), 0755);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  // The child reports through its exit code and the pipe, since a failed expectation in it would
  // not reach the parent's results. It leaves with _exit, so its copy of tmp is not destroyed and
  // the tree remains for the parent to inspect.
  if (child == 0) {
    ::close(pipeFds[0]);
    // The group has to change first: once the user is no longer root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const auto outcome = describe(tmp / "App").remove();
    const std::string reason = outcome.reason;
    if (::write(pipeFds[1], reason.data(), reason.size()) < 0) ::_exit(11);
    ::_exit(outcome.kind == Outcome::Kind::kept ? 0 : 12);
  }
  ::close(pipeFds[1]);
  // Reading ends only when no write end is open, which is why the parent closes its own copy
  // before the loop.
  std::string reason;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) reason.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(reason, "could not move aside (errno " + std::to_string(EACCES) + ")");
  EXPECT_EQ(readFile(tmp / "App/Models/model.bin"), "m");
}

TEST(LegacyModelDirectory, EmptyDescriptionAllowsNothingInFolders) {
  TempDir tmp;
  writeFile(tmp / "App/Models/extras/x", "x");
  // With no listed files there is no largest size to allow, so even a one-byte file in a named
  // folder is unexpected.
  const LegacyModelDirectory bare(tmp / "App", "Models", {}, {"extras"}, {}, {});
  EXPECT_EQ(bare.remove(), Outcome::kept("unexpected extras/x"));
  EXPECT_EQ(bare.directoryURL(), tmp / "App/Models");
}

}  // namespace
}  // namespace ostrevo::models
