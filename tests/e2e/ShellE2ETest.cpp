// The real Quorvel binary under a private X server: launch check, the bridge
// and the scheme seen from a test page, crash recovery, and menu keys.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ShellHarness.h"

using nlohmann::json;
using quorvel::e2e::readFile;
using quorvel::e2e::ShellSession;
using quorvel::e2e::eventually;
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
  bool ok = eventually([&] { return (found = report(session)).has_value(); });
  EXPECT_TRUE(ok) << "no report from the page; app log:\n" << session.appLog();
  return found.value_or(json::object());
}

#define START_OR_SKIP(session)                                           \
  if (!(session).startDisplay()) GTEST_SKIP() << "Xvfb could not start"; \
  (session).startApp()

}  // namespace

TEST(ShellE2E, LaunchCheckMountsAndTheBridgeRejectsFromThePage) {
  ShellSession session(kTestBundle);
  START_OR_SKIP(session);
  std::string launched = session.launchDir() + "/launched";
  ASSERT_TRUE(eventually([&] { return fs::exists(launched); })) << session.appLog();
  EXPECT_EQ(readFile(launched), "mounted\n");

  json r = waitForReport(session);
  EXPECT_EQ(r["firstScriptShell"], "mac");
  EXPECT_EQ(r["platform"], "mac");
  const json& bridge = r["bridge"];
  for (const char* name :
       {"bareString", "emptyObject", "numberType", "capitalAi", "aiNoAction", "aiBadAction"}) {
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
  // Give the last frame time to reach the screen before the picture.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(session.screenshot(kArtifacts + "/test-page.png"));
}

TEST(ShellE2E, KilledWebProcessReloadsAndTheBridgeStillAnswers) {
  ShellSession session(kTestBundle);
  START_OR_SKIP(session);
  std::string launched = session.launchDir() + "/launched";
  json first = waitForReport(session);
  ASSERT_TRUE(first.contains("nonce"));
  ASSERT_TRUE(eventually([&] { return fs::exists(launched); }));
  fs::remove(launched);

  std::vector<pid_t> web;
  ASSERT_TRUE(eventually([&] { return !(web = session.descendantsNamed("WebKitWebProces")).empty(); }))
      << "no web process among the app's children";
  for (pid_t pid : web) kill(pid, SIGKILL);

  std::optional<json> again;
  ASSERT_TRUE(eventually([&] {
    again = report(session);
    return again && (*again)["nonce"] != first["nonce"];
  })) << session.appLog();
  EXPECT_TRUE(session.appRunning());
  EXPECT_EQ((*again)["bridge"]["aiNoAction"], "E:Unknown message");
  EXPECT_EQ((*again)["bridge"]["titlebarBare"], "V:<undefined>");
  // The probe runs again after the reload.
  EXPECT_TRUE(eventually([&] { return fs::exists(launched); }));
}

TEST(ShellE2E, MenuKeysReachThePageWhileATextFieldHasFocus) {
  ShellSession session(kTestBundle);
  START_OR_SKIP(session);
  waitForReport(session);
  auto id = session.windowId("E2E ");
  ASSERT_TRUE(id);
  ASSERT_TRUE(session.run({"xdotool", "windowfocus", "--sync", *id}));
  ASSERT_TRUE(session.run({"xdotool", "type", "--delay", "50", "abc"}));
  // Typed keys travel to the web process one at a time, while a menu command
  // reaches the page by another route: a Ctrl+N pressed before the "c" was
  // taken would be seen with "ab" in the field. Wait until the field has it.
  ASSERT_TRUE(eventually([&] {
    auto r = report(session);
    return r && (*r)["field"] == "abc";
  })) << "the typing never reached the field";

  const std::vector<std::pair<std::string, std::string>> keys = {
      {"ctrl+n", "new"},
      {"ctrl+shift+i", "import"},
      {"ctrl+s", "save"},
      {"ctrl+shift+s", "video"},
      {"ctrl+f", "find"},
      {"ctrl+Tab", "next"},
      {"ctrl+shift+Tab", "previous"},
  };
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(session.run({"xdotool", "key", "--clearmodifiers", keys[i].first}));
    // One key at a time, so each event is seen in order.
    ASSERT_TRUE(eventually([&] {
      auto r = report(session);
      return r && (*r)["commands"].size() == i + 1;
    })) << keys[i].first
        << " never reached the page";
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
  ASSERT_TRUE(eventually([&] { return fs::exists(launched); })) << session.appLog();
  EXPECT_EQ(readFile(launched), "mounted\n");
  ASSERT_TRUE(eventually([&] { return session.windowTitle("Quorvel").has_value(); }));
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

TEST(ShellE2E, OneActiveEventPerActivation) {
  ShellSession session(kTestBundle);
  START_OR_SKIP(session);
  waitForReport(session);
  auto id = session.windowId("E2E ");
  ASSERT_TRUE(id);
  // Another application's window to switch to.
  auto other =
      session.spawn({"xmessage", "-name", "other", "-title", "OtherApp", "other application"});
  ASSERT_TRUE(other > 0);
  std::optional<std::string> otherId;
  ASSERT_TRUE(eventually([&] { return (otherId = session.windowId("OtherApp")).has_value(); }));

  auto active = [&] {
    auto r = report(session);
    return r ? (*r)["active"].get<int>() : -1;
  };
  ASSERT_TRUE(session.run({"xdotool", "windowfocus", "--sync", *otherId}));
  int before = 0;
  ASSERT_TRUE(eventually([&] { return (before = active()) >= 0; }));
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(session.run({"xdotool", "windowfocus", "--sync", *id}));
    ASSERT_TRUE(eventually([&] { return active() == before + round; }))
        << "round " << round << ": active " << active();
    ASSERT_TRUE(session.run({"xdotool", "windowfocus", "--sync", *otherId}));
  }
  // Nothing more arrives while the other window keeps the focus.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(active(), before + 2);
}

TEST(ShellE2E, ApplicationActionsDriveThePageAndUpdatesStayDisabled) {
  ShellSession session(kTestBundle);
  START_OR_SKIP(session);
  waitForReport(session);
  std::optional<std::string> bus;
  eventually([&] { return (bus = session.busName()).has_value(); }, std::chrono::seconds(20));
  if (!bus) GTEST_SKIP() << "no session bus to reach the application's actions";
  auto actions = [&](std::vector<std::string> call) {
    std::vector<std::string> argv = {
        "gdbus",   "call", "--session", "--dest", *bus, "--object-path", "/com/ostrevo/quorvel/mac",
        "--method"};
    argv.insert(argv.end(), call.begin(), call.end());
    return session.run(argv);
  };
  auto updates = actions({"org.gtk.Actions.Describe", "check-updates"});
  ASSERT_TRUE(updates);
  EXPECT_EQ(updates->rfind("((false,", 0), 0u) << *updates;  // present, disabled
  auto install = actions({"org.gtk.Actions.Describe", "install-command"});
  ASSERT_TRUE(install);
  EXPECT_EQ(install->rfind("((true,", 0), 0u) << *install;

  // The menu's own action with a word, and with words the page must never see.
  ASSERT_TRUE(actions({"org.gtk.Actions.Activate", "command", "[<'it\\'s'>]", "{}"}));
  ASSERT_TRUE(actions({"org.gtk.Actions.Activate", "command", "[<'two words'>]", "{}"}));
  ASSERT_TRUE(actions({"org.gtk.Actions.Activate", "command", "[<'import'>]", "{}"}));
  // The calls are answered in order, so the refused words had their chance
  // before "import" arrived.
  ASSERT_TRUE(eventually([&] {
    auto r = report(session);
    return r && !(*r)["commands"].empty();
  }));
  json r = *report(session);
  ASSERT_EQ(r["commands"].size(), 1u) << r["commands"];
  EXPECT_EQ(r["commands"][0][0], "import");

  // About opens a window of its own beside the main one.
  auto visible = [&] {
    auto ids = session.run({"xdotool", "search", "--onlyvisible", "--name", "."});
    return ids ? std::count(ids->begin(), ids->end(), '\n') : -1;
  };
  EXPECT_EQ(visible(), 1);
  ASSERT_TRUE(actions({"org.gtk.Actions.Activate", "about", "[]", "{}"}));
  EXPECT_TRUE(eventually([&] { return visible() == 2; })) << visible();
}

namespace {

// The window's position on the screen.
std::pair<int, int> position(ShellSession& session, const std::string& id) {
  auto g = session.run({"xdotool", "getwindowgeometry", "--shell", id});
  if (!g) return {-1, -1};
  auto value = [&](const std::string& key) {
    auto at = g->find(key + "=");
    return at == std::string::npos ? -1 : std::stoi(g->substr(at + key.size() + 1));
  };
  return {value("X"), value("Y")};
}

}  // namespace

TEST(ShellE2E, BandPressesMoveTheWindowExceptOverPageControls) {
  ShellSession session(kTestBundle);
  START_OR_SKIP(session);
  waitForReport(session);
  auto id = session.windowId("E2E ");
  ASSERT_TRUE(id);
  auto start = position(session, *id);
  auto counts = [&] {
    auto r = report(session);
    return r ? std::make_pair((*r)["clicks"].get<int>(), (*r)["downs"].get<int>())
             : std::make_pair(-1, -1);
  };
  auto pointer = [&] {
    auto r = report(session);
    return r ? (*r)["pointer"] : json();
  };
  auto drag = [&](int x, int y, int dx, int dy) {
    const json before = pointer();
    ASSERT_TRUE(session.run(
        {"xdotool", "mousemove", "--window", *id, std::to_string(x), std::to_string(y)}));
    // The press is judged by the page's `over` report for this position:
    // wait until the shell has it. (The page's coordinates are the window's
    // less its frame, a few pixels.)
    ASSERT_TRUE(eventually([&] {
      const json now = pointer();
      return now.is_array() && now != before && std::abs(now[0].get<int>() - x) <= 10 &&
             std::abs(now[1].get<int>() - y) <= 10;
    })) << "the page never reported the pointer at "
        << x << "," << y << ": " << pointer();
    ASSERT_TRUE(session.run({"xdotool", "mousedown", "1"}));
    // The window follows the pointer's position on the screen, whatever
    // number of motion events arrive in between.
    for (int step = 1; step <= 5; ++step)
      ASSERT_TRUE(session.run(
          {"xdotool", "mousemove_relative", "--", std::to_string(dx / 5), std::to_string(dy / 5)}));
    ASSERT_TRUE(session.run({"xdotool", "mouseup", "1"}));
  };
  auto near = [](std::pair<int, int> a, std::pair<int, int> b, int dx, int dy) {
    return std::abs(a.first - b.first - dx) <= 15 && std::abs(a.second - b.second - dy) <= 15;
  };

  // Empty band space, the page's report about that very point: the window
  // moves by the drag and the page sees none of it (a press it saw without
  // its release would leave the web view holding the button down).
  drag(700, 20, 100, 50);
  std::pair<int, int> moved;
  EXPECT_TRUE(eventually([&] { return near(moved = position(session, *id), start, 100, 50); }))
      << moved.first - start.first << "," << moved.second - start.second;

  // The page's button inside the band: the page gets the press and the click,
  // exactly once each, and the window stays.
  drag(40, 26, 0, 0);
  EXPECT_TRUE(eventually([&] { return counts() == std::make_pair(1, 1); }))
      << counts().first << "," << counts().second;
  EXPECT_EQ(position(session, *id), moved);

  // Below the band: the page gets the press, the window stays.
  drag(700, 300, 100, 50);
  EXPECT_TRUE(eventually([&] { return counts().second == 2; })) << counts().second;
  EXPECT_EQ(position(session, *id), moved);
  EXPECT_EQ(counts(), std::make_pair(1, 2));
}

TEST(ShellE2E, ClickedHttpsLinksOpenInTheDefaultBrowserAndOthersDoNothing) {
  ShellSession session(kTestBundle);
  // A stand-in default browser for https (and, to see that nothing reaches
  // it, for http and mailto): it only records what it was asked to open.
  std::string opened = session.home() + "/opened.txt";
  fs::create_directories(session.home() + "/.local/share/applications");
  fs::create_directories(session.home() + "/.config");
  std::ofstream(session.home() + "/.local/share/applications/recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\n"
      << "Exec=sh -c 'echo \"$1\" >> " << opened << "' sh %u\n"
      << "MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n";
  std::ofstream(session.home() + "/.config/mimeapps.list")
      << "[Default Applications]\n"
      << "x-scheme-handler/https=recorder.desktop\nx-scheme-handler/http=recorder.desktop\n"
      << "x-scheme-handler/mailto=recorder.desktop\n";
  START_OR_SKIP(session);
  json first = waitForReport(session);
  auto id = session.windowId("E2E ");
  ASSERT_TRUE(id);
  auto click = [&](int x, int y) {
    ASSERT_TRUE(session.run({"xdotool", "mousemove", "--window", *id, std::to_string(x),
                             std::to_string(y), "click", "1"}));
  };
  click(740, 170);  // plain http
  click(740, 210);  // mailto
  click(740, 130);  // https
  ASSERT_TRUE(eventually([&] { return readFile(opened).find("https://") != std::string::npos; }))
      << "the https link was not handed to the default browser";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(readFile(opened), "https://example.org/quorvel-e2e?q=1\n");
  // The page stayed where it was: same load, still answering.
  auto after = report(session);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["nonce"], first["nonce"]);
  EXPECT_EQ((*after)["stayed"], "quorvel://app/index.html");
}
