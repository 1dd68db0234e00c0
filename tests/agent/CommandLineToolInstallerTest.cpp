// The installer's candidate walk, on real directories in a temporary folder
// standing for /usr/local/bin and the home directory.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/CommandLineToolInstaller.h"
#include "tests/agent/AgentTestSupport.h"

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kInstalled = "The quorvel command is installed.";
const std::string kPathHint = "\n\nIf your shell can’t find it, add ~/.local/bin to your PATH.";

// Builds a tree in which the bundled command, the system folder and the home exist but homeBin
// does not. Tests change this tree before calling the installer, and several rely on homeBin being
// absent at the start.
struct Layout {
  std::string root, source, system, home, homeBin;
  explicit Layout(const std::string& tmp)
      : root(tmp),
        source(tmp + "/Quorvel.bundle/Helpers/quorvel"),
        system(tmp + "/usr-local-bin"),
        home(tmp + "/home/ann"),
        homeBin(tmp + "/home/ann/.local/bin") {
    fs::create_directories(fs::path(source).parent_path());
    std::ofstream(source) << "#!/bin/sh\n";
    fs::permissions(source, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(system);
    fs::create_directories(home);
  }
  // The order matters: the installer is expected to try the system folder first.
  std::vector<std::string> candidates() const { return {system, homeBin}; }
};

// Reads the link itself without following it, so a dangling link still yields its target. A
// missing path, a regular file or a folder gives none.
std::optional<std::string> linkAt(const std::string& path) {
  std::error_code ec;
  auto target = fs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

std::string successText(const std::string& link) {
  return "It’s at " + link + ". Try `quorvel help` in Terminal, or point an agent at it.";
}

// Each case starts from a fresh Layout, lets setup alter it, and names the folder where the link
// must end up. The expected alert text and link checks follow from that one value.
TEST(CommandLineToolInstaller, WalksTheCandidatesInOrder) {
  enum class Where { system, home, nowhere };
  struct Case {
    const char* name;
    std::function<void(Layout&)> setup;
    Where where;
  };
  const Case cases[] = {
      {"a writable system folder takes the link", [](Layout&) {}, Where::system},
      {"a missing system folder is never created; the home one is",
       [](Layout& l) { fs::remove(l.system); }, Where::home},
      {"a regular file in the system folder is left alone",
       [](Layout& l) { std::ofstream(l.system + "/quorvel") << "someone's own"; }, Where::home},
      {"a folder named quorvel is left alone",
       [](Layout& l) { fs::create_directory(l.system + "/quorvel"); }, Where::home},
      {"another copy's link is replaced",
       [](Layout& l) {
         fs::create_symlink("/opt/Old.bundle/Helpers/quorvel", l.system + "/quorvel");
       },
       Where::system},
      {"a dangling link is replaced",
       [](Layout& l) { fs::create_symlink(l.root + "/gone", l.system + "/quorvel"); },
       Where::system},
      {"an existing home link is kept",
       [](Layout& l) {
         // With the system folder gone the walk reaches the home folder, where the right link
         // already stands; the installer must still report success.
         fs::remove(l.system);
         fs::create_directories(l.homeBin);
         fs::create_symlink(l.source, l.homeBin + "/quorvel");
       },
       Where::home},
      {"nothing takes it",
       [](Layout& l) {
         fs::remove(l.system);
         // A regular file at .local stops .local/bin from being created even when the test runs as
         // root, which permission bits would not do.
         std::ofstream(l.home + "/.local") << "a file where the folder would go";
       },
       Where::nowhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Layout layout(tmp.path());
    c.setup(layout);
    const std::string systemLink = layout.system + "/quorvel",
                      homeLink = layout.homeBin + "/quorvel";
    // symlink_status does not follow links, so only a real file counts here and not a link to one.
    // Both facts are taken before the installer runs, to compare with afterwards.
    const bool systemWasFile = fs::is_regular_file(fs::symlink_status(systemLink));
    const bool systemExisted = fs::exists(layout.system);

    core::Alert alert = installCommandLineTool(layout.source, layout.candidates(), layout.home);
    EXPECT_TRUE(alert.buttons.empty());
    switch (c.where) {
      case Where::system:
        EXPECT_EQ(alert.message, kInstalled);
        EXPECT_EQ(alert.informative, successText(systemLink));
        EXPECT_EQ(linkAt(systemLink), layout.source);
        // The walk must stop at the first folder that takes the link, without preparing the home
        // one.
        EXPECT_FALSE(fs::exists(layout.homeBin));
        break;
      case Where::home:
        EXPECT_EQ(alert.message, kInstalled);
        EXPECT_EQ(alert.informative, successText(homeLink) + kPathHint);
        EXPECT_EQ(linkAt(homeLink), layout.source);
        // Holds for a missing folder, a regular file and a directory alike, since linkAt gives
        // none for each of them.
        EXPECT_NE(linkAt(systemLink), layout.source);
        break;
      case Where::nowhere:
        EXPECT_EQ(alert.message, "The command couldn’t be installed.");
        EXPECT_EQ(alert.informative, "Run it from inside the app instead:\n" + layout.source);
        break;
    }
    EXPECT_EQ(fs::exists(layout.system), systemExisted);  // never created
    // The file was there before the call, so its text must come through unchanged, not just its
    // name.
    if (systemWasFile) {
      std::ifstream in(systemLink);
      std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(content, "someone's own");
    }
  }
}

TEST(CommandLineToolInstaller, RunningTwiceSucceedsBothTimesWithOneLink) {
  TempDir tmp;
  Layout layout(tmp.path());
  // The second run meets the link made by the first and must treat it as success.
  for (int run = 0; run < 2; ++run) {
    core::Alert alert = installCommandLineTool(layout.source, layout.candidates(), layout.home);
    EXPECT_EQ(alert.message, kInstalled) << run;
  }
  // Counting the entries also catches any leftover beside the link, such as a temporary name.
  std::vector<fs::path> entries(fs::directory_iterator(layout.system), fs::directory_iterator{});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(linkAt(entries[0].string()), layout.source);
  EXPECT_FALSE(fs::exists(layout.homeBin));
}

TEST(CommandLineToolInstaller, ABundleWithoutTheCommandChangesNothing) {
  // The "missing" variant needs no branch below, because removing the source already sets it up.
  for (const char* variant : {"missing", "not executable", "a folder"}) {
    SCOPED_TRACE(variant);
    TempDir tmp;
    Layout layout(tmp.path());
    fs::remove(layout.source);
    if (std::string(variant) == "not executable") {
      std::ofstream(layout.source) << "data";
      // No execute bit is set for anyone, so the file does not count as executable even for root.
      fs::permissions(layout.source, fs::perms::owner_read | fs::perms::owner_write);
    } else if (std::string(variant) == "a folder") {
      fs::create_directory(layout.source);
    }
    core::Alert alert = installCommandLineTool(layout.source, layout.candidates(), layout.home);
    EXPECT_EQ(alert.message, "The command isn’t in this copy of Quorvel.");
    EXPECT_EQ(alert.informative, "");
    EXPECT_TRUE(fs::is_empty(layout.system));
    // Checking .local rather than homeBin also catches a parent folder created and then left
    // behind.
    EXPECT_FALSE(fs::exists(layout.home + "/.local"));
  }
}

TEST(CommandLineToolInstaller, OnlyFoldersInsideTheHomeAreCreated) {
  TempDir tmp;
  Layout layout(tmp.path());
  fs::remove(layout.system);
  // Shares the home's name as a prefix but lies outside it.
  const std::string sibling = tmp.path() + "/home/annex/bin";
  // As plain text /home/annex/bin starts with /home/ann, so a bare prefix comparison would wrongly
  // create it. The installer must skip it and go on to homeBin.
  core::Alert alert = installCommandLineTool(layout.source, {sibling, layout.homeBin}, layout.home);
  EXPECT_FALSE(fs::exists(tmp.path() + "/home/annex"));
  EXPECT_EQ(alert.informative, successText(layout.homeBin + "/quorvel") + kPathHint);
}

TEST(CommandLineToolInstaller, AFolderThePersonCannotWriteFallsThroughToHome) {
  // Root is needed to change owners and switch user, and root itself would pass the permission
  // check this test is about.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the installer as another user";
  TempDir tmp;
  Layout layout(tmp.path());
  // The system folder stays root's and 0755; the home belongs to the user.
  ::chmod(tmp.path().c_str(), 0755);
  // The home and its parent go to the same id the child switches to, so the child can create
  // .local/bin there.
  for (const auto& dir : {tmp.path() + "/home", layout.home})
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ::chmod(layout.system.c_str(), 0755);
  for (const auto& dir : {tmp.path() + "/Quorvel.bundle", tmp.path() + "/Quorvel.bundle/Helpers"})
    ::chmod(dir.c_str(), 0755);

  // Giving up root cannot be undone, so it happens in a child and the parent keeps its rights for
  // the checks and the cleanup.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and the group id go first, because after setuid the process no longer has the right
    // to change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    core::Alert alert = installCommandLineTool(layout.source, layout.candidates(), layout.home);
    // Test failures recorded in the child would not reach the parent, so the verdict travels as
    // the exit code: 0 for the expected alert, 1 for another one, 3 if switching user failed.
    bool ok = alert.message == kInstalled &&
              alert.informative == successText(layout.homeBin + "/quorvel") + kPathHint;
    ::_exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent checks the disk itself, so a correct alert alone is not enough to pass.
  EXPECT_TRUE(fs::is_empty(layout.system));
  EXPECT_EQ(linkAt(layout.homeBin + "/quorvel"), layout.source);
}

TEST(CommandLineToolInstaller, CandidatesAreTheSystemFolderThenTheHomeOne) {
  // The expected vector fixes the order as well as the paths, since the first usable folder wins.
  EXPECT_EQ(commandLineToolCandidates("/home/ann"),
            (std::vector<std::string>{"/usr/local/bin", "/home/ann/.local/bin"}));
}

}  // namespace
}  // namespace quorvel::agent
