// replaceFile against real files: what lands, with which mode, and that a
// failure at any step leaves the folder as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "core/ReplaceFile.h"
#include "tests/core/ReadOnlyFolder.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using quorvel::core::FileReplacement;
using quorvel::core::replaceFile;
namespace testsupport = quorvel::testsupport;

namespace {

using testsupport::TempDir;

using quorvel::testsupport::entryNames;
using quorvel::testsupport::fileContents;

// lstat looks at a link itself rather than its target, and the mask drops the file type bits.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

}  // namespace

TEST(ReplaceFile, WritesANewFileWithTheUsualModeAndReplacesKeepingTheOldMode) {
  TempDir dir;
  const std::string target = dir.path() + "/chat.png";
  const mode_t old = ::umask(027);
  const bool written = replaceFile(target, std::string("\x89PNG\0\1", 6));
  ::umask(old);
  ASSERT_TRUE(written);
  EXPECT_EQ(fileContents(target), std::string("\x89PNG\0\1", 6));
  EXPECT_EQ(modeOf(target), 0640u);

  ::chmod(target.c_str(), 0604);
  ASSERT_TRUE(replaceFile(target, "second"));
  EXPECT_EQ(fileContents(target), "second");
  EXPECT_EQ(modeOf(target), 0604u);
  EXPECT_EQ(entryNames(dir.path()), std::set<std::string>{"chat.png"});

  // A link at the path is replaced, not written through.
  const std::string elsewhere = dir.path() + "/elsewhere";
  std::ofstream(elsewhere) << "keep";
  const std::string link = dir.path() + "/link.png";
  fs::create_symlink(elsewhere, link);
  ASSERT_TRUE(replaceFile(link, "new"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(fileContents(link), "new");
  EXPECT_EQ(fileContents(elsewhere), "keep");
}

// Writes with the file size limit lowered, so the temporary file is made and
// the write then fails part-way.
bool replaceWithSizeLimit(const std::string& path, const std::string& bytes, std::string* error) {
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = 4096;
  // By default this signal ends the process; ignored, it lets the write fail with an error
  // instead.
  auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  const bool written = replaceFile(path, bytes, error);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSignal);
  return written;
}

TEST(ReplaceFile, AFailureAtAnyStepLeavesTheFolderAsItWas) {
  enum class Setup { readOnlyFolder, sizeLimit, folderAtPath, missingFolder };
  struct Case {
    Setup setup;
    std::string target;  // below the temporary folder
    std::string step;    // how the error text begins
  };
  const Case cases[] = {
      {Setup::readOnlyFolder, "kept.png", "cannot create a file in "},
      {Setup::sizeLimit, "kept.png", "cannot write "},
      {Setup::folderAtPath, "dir.png", "cannot replace "},
      {Setup::missingFolder, "missing/new.png", "cannot create a file in "},
  };
  const std::string payload(64 * 1024, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + c.target);
    TempDir dir;
    std::ofstream(dir.path() + "/kept.png") << "old picture";
    if (c.setup == Setup::folderAtPath) fs::create_directory(dir.path() + "/dir.png");
    const auto before = entryNames(dir.path());
    const std::string target = dir.path() + "/" + c.target;
    std::string error;
    bool written = true;
    if (c.setup == Setup::readOnlyFolder) {
      testsupport::ReadOnlyFolder readOnly(dir.path());
      if (!readOnly.works()) GTEST_SKIP() << "no way here to make a folder read-only for root";
      written = replaceFile(target, payload, &error);
    } else if (c.setup == Setup::sizeLimit) {
      written = replaceWithSizeLimit(target, payload, &error);
    } else {
      written = replaceFile(target, payload, &error);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(error.rfind(c.step, 0), 0u) << error;
    EXPECT_EQ(entryNames(dir.path()), before);
    EXPECT_EQ(fileContents(dir.path() + "/kept.png"), "old picture");
  }
}

// Written piece by piece: the target keeps its old bytes until the commit,
// and a replacement given up (destroyed uncommitted, or failed part-way)
// leaves the folder as it was.
TEST(ReplaceFile, PiecesReachTheTargetOnlyAtTheCommit) {
  TempDir dir;
  const std::string target = dir.path() + "/chat.mp4";
  std::ofstream(target) << "old video";
  {
    FileReplacement file(target);
    ASSERT_TRUE(file.ok()) << file.error();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(file.write(std::string(1000, char('a' + i % 26))));
    EXPECT_EQ(fileContents(target), "old video");
    EXPECT_EQ(entryNames(dir.path()).size(), 2u);  // the target and the temporary file
    ASSERT_TRUE(file.commit()) << file.error();
    EXPECT_FALSE(file.commit());  // once only
  }
  const std::string written = fileContents(target);
  ASSERT_EQ(written.size(), 100000u);
  EXPECT_EQ(written.substr(0, 3), "aaa");
  EXPECT_EQ(written.substr(99000, 3), "vvv");
  EXPECT_EQ(entryNames(dir.path()), std::set<std::string>{"chat.mp4"});

  {
    FileReplacement abandoned(target);
    ASSERT_TRUE(abandoned.write("never seen"));
  }
  EXPECT_EQ(fileContents(target), written);
  EXPECT_EQ(entryNames(dir.path()), std::set<std::string>{"chat.mp4"});

  // A write that fails part-way (the file size limit) gives the file up at
  // once; later writes and the commit are refused.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  bool firstWrite = false, secondWrite = true, committed = true;
  std::string error;
  {
    FileReplacement failing(target);
    firstWrite = failing.write(std::string(3000, 'x'));
    secondWrite = failing.write(std::string(3000, 'y'));
    committed = failing.commit();
    error = failing.error();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSignal);
  EXPECT_TRUE(firstWrite);
  EXPECT_FALSE(secondWrite);
  EXPECT_FALSE(committed);
  EXPECT_EQ(error.rfind("cannot write ", 0), 0u) << error;
  EXPECT_EQ(fileContents(target), written);
  EXPECT_EQ(entryNames(dir.path()), std::set<std::string>{"chat.mp4"});
}
