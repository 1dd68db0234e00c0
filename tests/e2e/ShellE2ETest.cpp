// The real Quorvel binary under a private X server: launch check, the bridge
// and the scheme seen from a test page, crash recovery, and menu keys.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "ShellHarness.h"

using nlohmann::json;
using quorvel::e2e::readFile;
using quorvel::e2e::ShellSession;
using quorvel::e2e::waitFor;
namespace fs = std::filesystem;

namespace {

const std::string kTestBundle = QUORVEL_E2E_BUNDLE_DIR;
const std::string kArtifacts = std::string(QUORVEL_BINARY_DIR) + "/e2e-artifacts";

// The test page's report, once it has finished its cases.
std::optional<json> report(ShellSession& session) {
  auto title = session.windowTitle("E2E ");
  if (!title) return std::nullopt;
  json parsed = json::parse(title->substr(4), nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("stayed")) return std::nullopt;
  return parsed;
}

json waitForReport(ShellSession& session) {
  std::optional<json> found;
  bool ok = waitFor([&] { return (found = report(session)).has_value(); });
  EXPECT_TRUE(ok) << "no report from the page; app log:\n" << session.appLog();
  return found.value_or(json::object());
}

#define START_OR_SKIP(session)                                              \
  if (!(session).startDisplay()) GTEST_SKIP() << "Xvfb could not start";  \
  (session).startApp()

}  // namespace

TEST(ShellE2E, LaunchCheckMountsAndTheBridgeRejectsFromThePage) {
  ShellSession session(kTestBundle);
  START_OR_SKIP(session);
  std::string launched = session.launchDir() + "/launched";
  ASSERT_TRUE(waitFor([&] { return fs::exists(launched); })) << session.appLog();
  EXPECT_EQ(readFile(launched), "mounted\n");

  json r = waitForReport(session);
  EXPECT_EQ(r["firstScriptShell"], "mac");
  EXPECT_EQ(r["platform"], "mac");
  const json& bridge = r["bridge"];
  for (const char* name : {"bareString", "emptyObject", "numberType", "capitalAi", "aiNoAction",
                           "aiBadAction", "unregistered"}) {
    EXPECT_EQ(bridge[name], "E:Unknown message") << name;
  }
  for (const char* name : {"titlebarBare", "titlebarOver", "titlebarOff"})
    EXPECT_EQ(bridge[name], "V:<undefined>") << name;
  EXPECT_EQ(bridge["haptic"], "undefined");
  EXPECT_EQ(bridge["theme"], "undefined");

  const json& scheme = r["scheme"];
  auto size = fs::file_size(kTestBundle + "/Resources/dist/probe.js");
  // status | header names | Content-Type | Content-Length | bytes received
  EXPECT_EQ(scheme["script"], "200|content-length,content-type|application/javascript|" +
                                  std::to_string(size) + "|" + std::to_string(size));
  auto nested = fs::file_size(kTestBundle + "/Resources/dist/nested/data.json");
  EXPECT_EQ(scheme["nested"], "200|content-length,content-type|application/json|" +
                                  std::to_string(nested) + "|" + std::to_string(nested));
  for (const char* name : {"climbOut", "directory", "missing"})
    EXPECT_EQ(scheme[name], "failed:Load failed") << name;
  EXPECT_EQ(r["stayed"], "quorvel://app/index.html");

  fs::create_directories(kArtifacts);
  EXPECT_TRUE(session.screenshot(kArtifacts + "/test-page.png"));
}

TEST(ShellE2E, KilledWebProcessReloadsAndTheBridgeStillAnswers) {
  ShellSession session(kTestBundle);
  START_OR_SKIP(session);
  std::string launched = session.launchDir() + "/launched";
  json first = waitForReport(session);
  ASSERT_TRUE(first.contains("nonce"));
  ASSERT_TRUE(waitFor([&] { return fs::exists(launched); }));
  fs::remove(launched);

  std::vector<pid_t> web;
  ASSERT_TRUE(waitFor([&] { return !(web = session.descendantsNamed("WebKitWebProces")).empty(); }))
      << "no web process among the app's children";
  for (pid_t pid : web) kill(pid, SIGKILL);

  std::optional<json> again;
  ASSERT_TRUE(waitFor([&] {
    again = report(session);
    return again && (*again)["nonce"] != first["nonce"];
  })) << session.appLog();
  EXPECT_TRUE(session.appRunning());
  EXPECT_EQ((*again)["bridge"]["aiNoAction"], "E:Unknown message");
  EXPECT_EQ((*again)["bridge"]["titlebarBare"], "V:<undefined>");
  // The probe runs again after the reload.
  EXPECT_TRUE(waitFor([&] { return fs::exists(launched); }));
}

TEST(ShellE2E, MenuKeysReachThePageWhileATextFieldHasFocus) {
  ShellSession session(kTestBundle);
  START_OR_SKIP(session);
  waitForReport(session);
  auto id = session.windowId("E2E ");
  ASSERT_TRUE(id);
  ASSERT_TRUE(session.run({"xdotool", "windowfocus", "--sync", *id}));
  ASSERT_TRUE(session.run({"xdotool", "type", "--delay", "50", "abc"}));

  const std::vector<std::pair<std::string, std::string>> keys = {
      {"ctrl+n", "new"},   {"ctrl+shift+i", "import"}, {"ctrl+s", "save"},
      {"ctrl+shift+s", "video"}, {"ctrl+f", "find"},   {"ctrl+Tab", "next"},
      {"ctrl+shift+Tab", "previous"},
  };
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(session.run({"xdotool", "key", "--clearmodifiers", keys[i].first}));
    // One key at a time, so each event is seen in order.
    ASSERT_TRUE(waitFor([&] {
      auto r = report(session);
      return r && (*r)["commands"].size() == i + 1;
    })) << keys[i].first << " never reached the page";
  }
  json r = *report(session);
  for (size_t i = 0; i < keys.size(); ++i) {
    const json& command = r["commands"][i];
    // [detail, focused element, field text]: the field kept its focus and
    // none of the keys was typed into it.
    EXPECT_EQ(command, (json{keys[i].second, "field", "abc"})) << keys[i].first;
  }
  // Ctrl+S opened no window of the shell's own.
  auto visible = session.run({"xdotool", "search", "--onlyvisible", "--name", "."});
  ASSERT_TRUE(visible);
  EXPECT_EQ(std::count(visible->begin(), visible->end(), '\n'), 1) << *visible;
}

TEST(ShellE2E, TheBundledPageMountsInAWindowOfTheDefaultSize) {
  ShellSession session(QUORVEL_BUNDLE_DIR);
  START_OR_SKIP(session);
  std::string launched = session.launchDir() + "/launched";
  ASSERT_TRUE(waitFor([&] { return fs::exists(launched); })) << session.appLog();
  EXPECT_EQ(readFile(launched), "mounted\n");
  ASSERT_TRUE(waitFor([&] { return session.windowTitle("Quorvel").has_value(); }));
  auto id = session.windowId("Quorvel");
  ASSERT_TRUE(id);
  auto geometry = session.run({"xdotool", "getwindowgeometry", "--shell", *id});
  ASSERT_TRUE(geometry);
  EXPECT_NE(geometry->find("WIDTH=1180\n"), std::string::npos) << *geometry;
  EXPECT_NE(geometry->find("HEIGHT=860\n"), std::string::npos) << *geometry;
  auto hints = session.run({"xprop", "-id", *id, "WM_NORMAL_HINTS"});
  ASSERT_TRUE(hints);
  EXPECT_NE(hints->find("minimum size: 760 by 640"), std::string::npos) << *hints;
  fs::create_directories(kArtifacts);
  // Give the first frame time to reach the screen before the picture.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(session.screenshot(kArtifacts + "/shell-window.png"));
}

TEST(ShellE2E, EmptyLaunchCheckStillMeansNoSocketAndWritesNothing) {
  ShellSession session(kTestBundle, std::string());
  START_OR_SKIP(session);
  // The page has loaded and run its cases: the server would have started by now.
  waitForReport(session);
  EXPECT_TRUE(session.appRunning());
  EXPECT_FALSE(fs::exists(session.home() + "/.local/share/Quorvel/agent.sock"));
  EXPECT_TRUE(fs::is_empty(session.launchDir()));
  for (const auto& entry : fs::recursive_directory_iterator(session.home()))
    EXPECT_NE(entry.path().filename(), "launched") << entry.path();
}
