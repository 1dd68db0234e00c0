// The application executable's own arguments, answered before any window (so
// no display is needed): --version, and files it does not open.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/agent/AgentTestSupport.h"

namespace {

using quorvel::agent::testing::ProcessResult;
using quorvel::agent::testing::runProcess;
using quorvel::agent::testing::TempDir;

const std::string kApp = QUORVEL_BUNDLE_DIR "/Quorvel";

ProcessResult runApp(const std::vector<std::string>& args, const TempDir& home) {
  std::vector<std::string> argv{kApp};
  argv.insert(argv.end(), args.begin(), args.end());
  // No display at all: none of these may get as far as opening a window.
  return runProcess(argv, {"HOME=" + home.path(), "XDG_DATA_HOME=" + home.path() + "/data",
                           "DISPLAY=", "WAYLAND_DISPLAY=", "QUORVEL_LAUNCH_CHECK="});
}

TEST(ApplicationArguments, VersionComesFromTheBundle) {
  std::ifstream in(QUORVEL_BUNDLE_DIR "/Resources/info.json");
  const std::string version = nlohmann::json::parse(in).at("bundleVersion");
  TempDir home;
  ProcessResult result = runApp({"--version"}, home);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Quorvel " + version + "\n");
  EXPECT_EQ(result.err, "");
}

TEST(ApplicationArguments, FilesAreRefusedWithASentence) {
  TempDir home;
  const std::vector<std::string> cases[] = {
      {"chat.png"},
      {"--", "-odd-name.txt"},
      {home.path() + "/missing.db"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    ProcessResult result = runApp(args, home);
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Quorvel: Quorvel opens no files (" + args.back() +
                              "). Start it without arguments, then import or compose "
                              "conversations in its window.\n");
  }
}

}  // namespace
