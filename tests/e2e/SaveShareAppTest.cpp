// Saving and sharing from a page in the real application: the e2e test page
// calls quorvelNative.saveImage and share when asked through the socket,
// and the save panel and share popover are answered with key presses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "core/Base64.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/e2e/AppFixture.h"
#include "tests/support/Files.h"

namespace quorvel::e2e {
namespace {

using namespace agent::testing;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kTestBundle = QUORVEL_E2E_BUNDLE_DIR;

using quorvel::testsupport::fileContents;

class SaveShareAppTest : public AppFixture {
 protected:
  void startTestPage() {
    app = spawnProcess({kTestBundle + "/Quorvel"}, env, tmp.path() + "/app.log");
    ASSERT_TRUE(pumpUntil([&] { return run({"status"}).status == 0; }, 120s))
        << "the test page never answered; app log in " << tmp.path();
  }
  // The page's settled reply to one call, as "V:<json>" or "E:<message>".
  std::string settled(Client& client) {
    Json line = Json::parse(client.readLine().value_or("null"), nullptr, false);
    return line.is_string() ? line.get<std::string>() : "(no answer)";
  }
  // The application's mapped windows called "Quorvel" (popovers among them).
  std::vector<std::string> visibleWindows() {
    return linesOf(xdotool({"search", "--onlyvisible", "--name", "^Quorvel$"}).out);
  }
  // Waits for a mapped one that was not there before.
  bool newVisibleWindow(const std::vector<std::string>& before) {
    return pumpUntil([&] {
      for (const auto& id : visibleWindows())
        if (std::find(before.begin(), before.end(), id) == before.end()) return true;
      return false;
    });
  }
  std::optional<std::string> windowNamed(const std::string& pattern,
                                         std::chrono::milliseconds limit = 60s) {
    std::optional<std::string> id;
    pumpUntil(
        [&] {
          auto found = linesOf(xdotool({"search", "--onlyvisible", "--name", pattern}).out);
          if (!found.empty()) id = found.front();
          return id.has_value();
        },
        limit);
    return id;
  }
};

TEST_F(SaveShareAppTest, APictureSavedFromThePageLandsByteForByte) {
  startTestPage();
  std::mt19937 random(3);
  std::string bytes(80 * 1024, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  const std::string folder = tmp.path() + "/Pictures";
  fs::create_directories(folder);

  Client client(socketPath());
  Json request{{"method", "save"}, {"params", {core::encodeBase64(bytes), "Chat: one.png"}}};
  ASSERT_TRUE(client.send(request.dump() + "\n"));
  auto panel = windowNamed("^Save$");
  ASSERT_TRUE(panel) << "no save panel";
  // Replace the prefilled name with a path into the folder, as a person may.
  press(*panel, {"ctrl+a"});
  xdotool({"type", "--delay", "20", folder + "/Chat one.png"});
  press(*panel, {"Return"});
  EXPECT_EQ(settled(client), "V:\"downloaded\"");
  EXPECT_TRUE(fileContents(folder + "/Chat one.png") == bytes) << "the saved file differs";
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(SaveShareAppTest, SharesOverTheWebViewAnswerAsThePersonDoes) {
  startTestPage();
  auto share = [](const std::string& url) {
    return Json{{"method", "share"}, {"params", {url}}}.dump() + "\n";
  };
  // The popover is a window of the application's own.
  auto before = visibleWindows();
  Client first(socketPath()), second(socketPath());
  ASSERT_TRUE(first.send(share("https://example.org/first")));
  ASSERT_TRUE(newVisibleWindow(before)) << "no share popover";

  // A newer share answers the first one and takes its place.
  before = visibleWindows();
  ASSERT_TRUE(second.send(share("https://example.org/second")));
  EXPECT_EQ(settled(first), "V:\"canceled\"");
  ASSERT_TRUE(newVisibleWindow(before));
  xdotool({"key", "Escape"});  // the popover holds the keyboard
  EXPECT_EQ(settled(second), "V:\"canceled\"");

  // Return picks the first service, Copy Link.
  before = visibleWindows();
  Client third(socketPath());
  ASSERT_TRUE(third.send(share("https://example.org/third")));
  ASSERT_TRUE(newVisibleWindow(before));
  xdotool({"key", "Return"});
  EXPECT_EQ(settled(third), "V:\"shared\"");
}

TEST_F(SaveShareAppTest, RefusedPayloadsAndLinksOpenNothing) {
  startTestPage();
  const auto before = visibleWindows();
  ProcessResult result = run({"refusals"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Json::parse(result.out, nullptr, false),
            (Json{{"save", "E:The image couldn’t be saved."},
                  {"video", "E:The video couldn’t be saved."},
                  {"share", "E:The link couldn’t be shared."}}));
  EXPECT_EQ(visibleWindows(), before);
  EXPECT_FALSE(windowNamed("^Save$", 0ms));
}

TEST_F(SaveShareAppTest, ThePageRendersAndQuorvelWritesThePicture) {
  startTestPage();
  const std::string file = tmp.path() + "/render.png";
  ProcessResult result = run({"-o", file, "render"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "{\"width\":30,\"height\":20}\n");
  const std::string png = fileContents(file);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // IHDR: width and height, big-endian, at bytes 16 and 20.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x1e\0\0\0\x14", 8));
}

}  // namespace
}  // namespace quorvel::e2e
