/*
 * Checks the launch-check mode from its environment variables to the "launched" file it leaves.
 * The first tests pass Environment maps straight to ShellEnvironment, so the real process
 * environment stays untouched; only the cache test sets a real variable. The probe tests feed
 * scripted child counts to probeInto and pump until the retries have run. The write tests look at
 * the directory itself, where a file must appear complete or not at all.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "launch/LaunchCheck.h"
#include "models/FilePrimitives.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace quorvel::launch;

namespace {

using quorvel::testsupport::pumpFor;
using quorvel::testsupport::pumpUntil;
using quorvel::testsupport::TempDir;
using namespace std::chrono_literals;

// A missing file reads as an empty string, so a comparison fails with a readable message instead
// of an exception.
std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(ShellEnvironment, ReadsPresenceAndTheUpdaterValue) {
  // Three of the flags depend on presence alone, so an empty value still counts. The updater flag
  // needs exactly "1": neither "true" nor "1 " with a trailing space turns it on. The last row
  // shows that names are matched whole, not by prefix.
  struct Case {
    Environment env;
    bool launchCheck, updater, selfTest, socket;
  } cases[] = {
      {{}, false, false, false, false},
      {{{"QUORVEL_LAUNCH_CHECK", ""}}, true, false, false, false},
      {{{"QUORVEL_LAUNCH_CHECK", "/tmp/x"}, {"QUORVEL_LAUNCH_CHECK_UPDATER", "1"}},
       true,
       true,
       false,
       false},
      {{{"QUORVEL_LAUNCH_CHECK_UPDATER", "true"}}, false, false, false, false},
      {{{"QUORVEL_LAUNCH_CHECK_UPDATER", "1 "}}, false, false, false, false},
      {{{"QUORVEL_SELFTEST", ""}}, false, false, true, false},
      {{{"QUORVEL_SOCKET", "/elsewhere.sock"}}, false, false, false, true},
      {{{"QUORVEL_LAUNCH_CHECKX", "1"}}, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto env = ShellEnvironment::from(c.env);
    EXPECT_EQ(env.launchCheck, c.launchCheck);
    EXPECT_EQ(env.launchCheckUpdater, c.updater);
    EXPECT_EQ(env.selfTest, c.selfTest);
    EXPECT_EQ(env.socket, c.socket);
  }
}

// The standard updater is allowed only when none of the three variables is present. The exercise
// needs both launch-check variables and a true argument, and either QUORVEL_SELFTEST or
// QUORVEL_SOCKET rules it out again.
TEST(ShellEnvironment, UpdaterRules) {
  auto plain = ShellEnvironment::from({});
  EXPECT_TRUE(plain.standardUpdaterAllowed());
  EXPECT_FALSE(plain.updaterExerciseAllowed(true));
  for (const char* name : {"QUORVEL_LAUNCH_CHECK", "QUORVEL_SELFTEST", "QUORVEL_SOCKET"})
    EXPECT_FALSE(ShellEnvironment::from({{name, ""}}).standardUpdaterAllowed()) << name;

  Environment exercise = {{"QUORVEL_LAUNCH_CHECK", ""}, {"QUORVEL_LAUNCH_CHECK_UPDATER", "1"}};
  EXPECT_TRUE(ShellEnvironment::from(exercise).updaterExerciseAllowed(true));
  EXPECT_FALSE(ShellEnvironment::from(exercise).updaterExerciseAllowed(false));
  for (const char* name : {"QUORVEL_SELFTEST", "QUORVEL_SOCKET"}) {
    Environment with = exercise;
    with[name] = "x";
    EXPECT_FALSE(ShellEnvironment::from(with).updaterExerciseAllowed(true)) << name;
  }
}

TEST(LaunchCheckDirectory, OnlyAnExistingDirectory) {
  TempDir tmp;
  const std::string dir = tmp.path();
  std::string file = dir + "/plain";
  // The temporary stream closes at the end of this statement, so the plain file exists before the
  // table is checked.
  std::ofstream(file) << "x";
  struct Case {
    Environment env;
    std::optional<std::string> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{{"QUORVEL_LAUNCH_CHECK", ""}}, std::nullopt},
      {{{"QUORVEL_LAUNCH_CHECK", dir}}, dir},
      {{{"QUORVEL_LAUNCH_CHECK", file}}, std::nullopt},
      {{{"QUORVEL_LAUNCH_CHECK", dir + "/missing"}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LaunchCheck::directoryFor(ShellEnvironment::from(c.env)), c.expected);
}

// Each test case runs in its own process, so this sees the first use.
TEST(LaunchCheckCache, ModeAndDirectoryAreFixedAtFirstUse) {
  TempDir tmp;
  const std::string dir = tmp.path();
  // Has to come before the first call to active(), which fixes the answer for the rest of the
  // process.
  setenv("QUORVEL_LAUNCH_CHECK", dir.c_str(), 1);
  EXPECT_TRUE(LaunchCheck::active());
  EXPECT_EQ(LaunchCheck::directory(), dir);
  unsetenv("QUORVEL_LAUNCH_CHECK");
  EXPECT_TRUE(LaunchCheck::active());
  EXPECT_EQ(LaunchCheck::directory(), dir);
}

TEST(LaunchCheckProbe, WritesLaunchedOnceRootHasChildren) {
  TempDir tmp;
  const std::string dir = tmp.path();
  // No value stands for a question without an answer and 0 for a root that is still empty; both
  // lead to another try. The 3 ends the probe, so it asks exactly four times.
  std::vector<std::optional<std::int64_t>> answers = {std::nullopt, 0, 0, 3};
  size_t asked = 0;
  LaunchCheck::probeInto(
      dir,
      [&](std::function<void(std::optional<std::int64_t>)> done) {
        // The index is held at the last answer, so an unexpected fifth question would get 3 again
        // instead of reading past the end.
        auto answer = answers[std::min(asked, answers.size() - 1)];
        ++asked;
        done(answer);
        return true;
      },
      40, std::chrono::milliseconds(10));
  pumpUntil([&] { return fs::exists(dir + "/launched"); }, 30s);
  EXPECT_EQ(readAll(dir + "/launched"), "mounted\n");
  EXPECT_EQ(asked, 4u);
}

TEST(LaunchCheckProbe, GivesUpSilentlyAfterItsAttempts) {
  TempDir tmp;
  const std::string dir = tmp.path();
  int asked = 0;
  LaunchCheck::probeInto(
      dir,
      [&](std::function<void(std::optional<std::int64_t>)> done) {
        ++asked;
        done(0);
        return true;
      },
      5, std::chrono::milliseconds(5));
  // All five attempts are used up here. The 200 ms that follow span forty of the 5 ms intervals,
  // ample time for a sixth to show.
  pumpUntil([&] { return asked >= 5; }, 30s);
  // Let any (wrong) further retry come due before looking.
  pumpFor(200ms);
  EXPECT_EQ(asked, 5);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(LaunchCheckProbe, StopsWhenTheViewIsGone) {
  TempDir tmp;
  const std::string dir = tmp.path();
  int asked = 0;
  LaunchCheck::probeInto(
      dir,
      [&](std::function<void(std::optional<std::int64_t>)> done) {
        // Returns false without calling done, which ends the probe at the second of its 40
        // attempts and leaves no file.
        if (++asked == 2) return false;  // the web view went away
        done(0);
        return true;
      },
      40, std::chrono::milliseconds(5));
  pumpUntil([&] { return asked >= 2; }, 30s);
  pumpFor(200ms);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(LaunchCheckWrite, TheFileIsOnDiskBeforeItAppears) {
  // A harness that sees "launched" may stop the machine at once: the content
  // is flushed before the rename, and a failed flush leaves no file at all.
  struct ClearSeams {
    // The seams are global, so they are reset on every way out, including the early return of a
    // failed ASSERT.
    ~ClearSeams() { ostrevo::models::fileCallSeams() = {}; }
  } clear;
  TempDir tmp;
  const std::string dir = tmp.path();
  std::vector<std::string> flushed;
  // Stands in for fsync and always fails. The link in /proc/self/fd gives the name of the file
  // behind the descriptor, which shows what was being flushed.
  ostrevo::models::fileCallSeams().fsync = [&](int fd) {
    flushed.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).filename().string());
    errno = EIO;
    return -1;
  };
  LaunchCheck::writeFile(dir, "launched", "mounted\n");
  ASSERT_EQ(flushed.size(), 1u);
  // The content goes to a hidden temporary name first, so someone waiting for "launched" cannot
  // see it half written.
  EXPECT_TRUE(flushed[0].starts_with(".launched.")) << flushed[0];
  EXPECT_TRUE(fs::is_empty(dir));
  // With the real fsync back, the same call must succeed, which shows that the injected failure
  // alone kept the file away.
  ostrevo::models::fileCallSeams() = {};
  LaunchCheck::writeFile(dir, "launched", "mounted\n");
  EXPECT_EQ(readAll(dir + "/launched"), "mounted\n");
}

TEST(LaunchCheckWrite, ReplacesAnEarlierFile) {
  TempDir tmp;
  const std::string dir = tmp.path();
  // The old text is longer than the new one, so writing over it without replacing the file would
  // leave a visible tail.
  std::ofstream(dir + "/launched") << "stale content that is longer";
  LaunchCheck::writeFile(dir, "launched", "mounted\n");
  EXPECT_EQ(readAll(dir + "/launched"), "mounted\n");
  // Exactly one entry means the temporary file was renamed into place and not left beside the
  // result.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  LaunchCheck::writeFile(dir + "/missing", "launched", "mounted\n");  // ignored, no throw
}
