// The conversation editor end to end: the real application under its own Xvfb
// and session bus with a temporary home, driven through the `quorvel`
// command as an agent drives it, and looked at in screenshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/agent/AgentTestSupport.h"
#include "tests/e2e/AppFixture.h"
#include "tests/fixtures/ChatDb.h"

namespace quorvel::e2e {
namespace {

using namespace quorvel::agent::testing;
using Json = nlohmann::json;
using fixtures::ChatDb;
using fixtures::ChatSpec;
using fixtures::MessageSpec;

constexpr double kBase = 1710000000000.0;  // ms since 1970

class EditorAppTest : public AppFixture {
 protected:
  // The answer of a call that must succeed, as JSON.
  Json call(const std::string& method, const Json& params = Json::array()) {
    ProcessResult result = run({method, params.dump()});
    EXPECT_EQ(result.status, 0) << method << " " << params.dump() << ": " << result.err;
    Json answer = Json::parse(result.out, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << result.out;
    return answer;
  }

  // The error text of a call that must fail.
  std::string failure(const std::string& method, const Json& params) {
    ProcessResult result = run({method, params.dump()});
    EXPECT_EQ(result.status, 1) << method << " " << params.dump() << " answered " << result.out;
    return result.err;
  }

  std::string mainWindow() {
    std::string id;
    pumpUntil(
        [&] {
          auto found = linesOf(xdotool({"search", "--onlyvisible", "--name", "^Quorvel"}).out);
          if (found.size() == 1) id = found[0];
          return !id.empty();
        },
        30s);
    return id;
  }

  std::string title(const std::string& window) { return xdotool({"getwindowname", window}).out; }

  // A hidden web view draws no frames, and under Xvfb without a window
  // manager a window in the background may get none either: the window comes
  // to the front with the pointer over it, and the page answers once its
  // preview shows the open conversation.
  void screenshotWhenDrawn(const std::string& window, const std::string& name) {
    const ProcessResult drawn = drawnFrame(window);
    EXPECT_EQ(drawn.status, 0) << drawn.err;
    screenshot(name);
    EXPECT_TRUE(std::filesystem::exists(kArtifacts + "/" + name));
  }

  // A conversation of a few messages, opened in the editor.
  std::string dinner() {
    Json made = call("new", {"Dinner with Ada"});
    const std::string id = made.value("id", "");
    EXPECT_FALSE(id.empty()) << made;
    const std::vector<std::pair<std::string, std::string>> lines{
        {"them", "Are we still on for tonight?"},
        {"me", "Yes! 7:30 at the usual place."},
        {"them", "Perfect. Should I bring anything?"},
        {"me", "Just yourself 😊"},
        {"them", "See you there"}};
    double at = kBase;
    for (const auto& [side, text] : lines) {
      call("add", {id, {{"side", side}, {"text", text}, {"time", at}}});
      at += 90000.0;
    }
    return id;
  }
};

TEST_F(EditorAppTest, NewAddListAndOpenAConversation) {
  startApp();
  Json empty = call("list");
  EXPECT_EQ(empty, Json::array());

  Json made = call("new", {"Dinner with Ada"});
  ASSERT_TRUE(made.is_object()) << made;
  const std::string id = made.value("id", "");
  EXPECT_EQ(made["title"], "Dinner with Ada");
  Json untitled = call("new");
  EXPECT_EQ(untitled["title"], "New Conversation");

  Json added = call("add", {id, {{"side", "them"}, {"text", "Are we still on?"}, {"time", kBase}}});
  EXPECT_EQ(added["count"], 1);
  // Text goes in as text: markup stays characters.
  call("add", {id, {{"side", "me"}, {"text", "<b>Yes</b> & soon"}}});

  Json list = call("list");
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["id"], id);  // the newest edit first
  EXPECT_EQ(list[0]["count"], 2);
  EXPECT_TRUE(list[0]["updatedAt"].is_number());
  std::set<std::string> keys;
  for (const auto& [key, value] : list[0].items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"id", "title", "count", "updatedAt"}));

  Json opened = call("open", {id});
  ASSERT_EQ(opened["messages"].size(), 2u) << opened;
  EXPECT_EQ(opened["messages"][0]["side"], "them");
  EXPECT_EQ(opened["messages"][0]["time"], kBase);
  EXPECT_EQ(opened["messages"][1]["side"], "me");
  EXPECT_EQ(opened["messages"][1]["text"], "<b>Yes</b> & soon");

  // Opening shows it in the window, whose name follows.
  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(pumpUntil([&] { return title(window) == "Quorvel — Dinner with Ada\n"; }, 30s))
      << title(window);

  // Unknown ids and bad params are errors with a sentence.
  EXPECT_NE(failure("open", {"c_nonesuch"}).find("No conversation “c_nonesuch”"),
            std::string::npos);
  EXPECT_NE(failure("add", {"c_nonesuch", {{"side", "me"}, {"text", "x"}}}).find("No conversation"),
            std::string::npos);
  EXPECT_NE(failure("add", {id, {{"side", "left"}, {"text", "x"}}}).find("add takes"),
            std::string::npos);
  EXPECT_NE(failure("render", {"c_nonesuch"}).find("No conversation"), std::string::npos);
  EXPECT_NE(failure("generate", {id, "both"}).find("generate takes"), std::string::npos);
  EXPECT_EQ(call("list").size(), 2u);
}

TEST_F(EditorAppTest, ConversationsSurviveARestartWithTheSameHome) {
  startApp();
  const std::string id = dinner();
  call("new", {"Second"});
  endProcess(app);
  app = -1;

  startApp();
  Json list = call("list");
  ASSERT_EQ(list.size(), 2u) << list;
  Json kept = call("open", {id});
  EXPECT_EQ(kept["title"], "Dinner with Ada");
  ASSERT_EQ(kept["messages"].size(), 5u) << kept;
  EXPECT_EQ(kept["messages"][4]["text"], "See you there");
  EXPECT_EQ(kept["messages"][3]["side"], "me");
}

TEST_F(EditorAppTest, AnImportedChatBecomesAConversation) {
  const std::string folder = tmp.path() + "/Library/Messages";
  std::filesystem::create_directories(folder);
  {
    ChatDb db(folder + "/chat.db");
    db.begin();
    const auto ada = db.addHandle("+15551234567");
    const auto chat =
        db.addChat(ChatSpec{"chat-ada", std::string("Ada"), "+15551234567", "SMS", {ada}});
    MessageSpec hello;
    hello.guid = "ada-hello";
    hello.text = "Are we still on for tonight?";
    hello.handle = ada;
    hello.date = fixtures::appleNanoseconds(kBase);
    db.addMessage(chat, hello);
    MessageSpec reply;
    reply.guid = "me-reply";
    reply.text = "Yes, 7:30";
    reply.fromMe = true;
    reply.date = fixtures::appleNanoseconds(kBase + 60000.0);
    reply.dateEdited = fixtures::appleNanoseconds(kBase + 70000.0);
    db.addMessage(chat, reply);
    MessageSpec heart;
    heart.guid = "ada-heart";
    heart.text = "Loved “Yes, 7:30”";
    heart.handle = ada;
    heart.date = fixtures::appleNanoseconds(kBase + 80000.0);
    heart.associatedType = 2000;
    heart.associatedGuid = "p:0/me-reply";
    db.addMessage(chat, heart);
    db.commit();
  }
  startApp();

  // The consent alert comes first; Return allows.
  auto before = windows();
  Client client(socketPath());
  ASSERT_TRUE(client.send(R"({"method":"import","params":["chat-ada"]})"
                          "\n"));
  auto alert = newWindow(before);
  ASSERT_TRUE(alert) << "no consent alert appeared";
  press(*alert, {"Return"});
  Json page = Json::parse(client.readLine().value_or(""), nullptr, false);
  ASSERT_TRUE(page.is_object()) << page;
  ASSERT_EQ(page["messages"].size(), 2u) << page;
  const std::string id = page.value("conversation", "");
  ASSERT_FALSE(id.empty()) << page;

  Json opened = call("open", {id});
  EXPECT_EQ(opened["title"], "Ada");
  ASSERT_EQ(opened["messages"].size(), 2u) << opened;
  EXPECT_EQ(opened["messages"][0]["side"], "them");
  EXPECT_EQ(opened["messages"][0]["text"], "Are we still on for tonight?");
  EXPECT_EQ(opened["messages"][0]["time"], kBase);
  EXPECT_EQ(opened["messages"][1]["side"], "me");
  Json list = call("list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["count"], 2);

  // And it renders: a PNG three times the phone's 390-pixel width.
  Json png = call("render", {id});
  EXPECT_EQ(png["width"], 1170) << png.dump().substr(0, 200);
  EXPECT_GT(png.value("height", 0), 0);
  EXPECT_EQ(png.value("png", "").rfind("iVBORw0KGgo", 0), 0u);  // the PNG signature
  screenshotWhenDrawn(mainWindow(), "editor-imported.png");
}

// A person at the keyboard: Ctrl+N makes a conversation with the keyboard in
// its composer, Return adds what was typed (as text, markup and all), and
// Ctrl+Z / Ctrl+Shift+Z take the message back and bring it again.
TEST_F(EditorAppTest, KeyboardNewTypeUndoAndRedo) {
  startApp();
  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  press(window, {"ctrl+n"});
  ASSERT_TRUE(pumpUntil([&] { return call("list").size() == 1; }, 20s));
  const std::string id = call("list")[0].value("id", "");
  ASSERT_TRUE(pumpUntil([&] { return title(window) == "Quorvel — New Conversation\n"; }, 30s));
  ASSERT_EQ(run({"frame", "[50000]"}).status, 0);  // drawn, and the composer has the keyboard
  xdotool({"type", "--delay", "40", "See <i>you</i> at 8"});
  press(window, {"Return"});
  auto texts = [&] {
    std::vector<std::string> out;
    const Json opened = call("open", {id});
    for (const auto& m : opened["messages"]) out.push_back(m.value("text", ""));
    return out;
  };
  ASSERT_TRUE(pumpUntil([&] { return texts().size() == 1; }, 20s)) << texts().size();
  EXPECT_EQ(texts()[0], "See <i>you</i> at 8");

  press(window, {"ctrl+z"});
  EXPECT_TRUE(pumpUntil([&] { return texts().empty(); }, 20s));
  press(window, {"ctrl+shift+z"});
  EXPECT_TRUE(pumpUntil([&] { return texts().size() == 1; }, 20s));
}

// Ctrl+S is the menu's "save" command: the page draws the image and hands it
// to the shell's save panel. Whether this build's shell offers the panel
// (then Escape dismisses it) or not yet, the page tells the person how it went.
TEST_F(EditorAppTest, SaveImageFromTheMenuKeyEndsInANotice) {
  startApp();
  call("open", {dinner()});
  const std::string window = mainWindow();
  ASSERT_TRUE(pumpUntil([&] { return title(window) == "Quorvel — Dinner with Ada\n"; }, 30s));
  const auto before = windows();
  press(window, {"ctrl+s"});
  std::string notice;
  bool dismissed = false;
  pumpUntil(
      [&] {
        Json state = call("status");
        notice = state.value("notice", "");
        if (!notice.empty()) return true;
        if (!dismissed) {
          for (const auto& id : linesOf(xdotool({"search", "--onlyvisible", "--name", "."}).out))
            if (id != window && std::find(before.begin(), before.end(), id) == before.end()) {
              press(id, {"Escape"});
              dismissed = true;
            }
        }
        return false;
      },
      60s);
  EXPECT_EQ(call("status")["lastCommand"], "save");
  EXPECT_TRUE(notice == "Save canceled." || notice == "This Quorvel can’t save files yet.")
      << "notice: " << notice;
}

TEST_F(EditorAppTest, ScreenshotsInLightAndDark) {
  startApp();
  call("open", {dinner()});
  const std::string window = mainWindow();
  ASSERT_TRUE(pumpUntil([&] { return title(window) == "Quorvel — Dinner with Ada\n"; }, 30s));
  screenshotWhenDrawn(window, "editor-light.png");
  endProcess(app);
  app = -1;

  // The same home in a dark desktop: the page follows prefers-color-scheme.
  env.push_back("GTK_THEME=Adwaita:dark");
  startApp();
  const std::string dark = mainWindow();
  ASSERT_TRUE(pumpUntil([&] { return title(dark) == "Quorvel — Dinner with Ada\n"; }, 30s))
      << "the last open conversation is open again: " << title(dark);
  screenshotWhenDrawn(dark, "editor-dark.png");
}

TEST_F(EditorAppTest, AtItsMinimumSizeTheBandAndThePanesFitBesideTheWindowControls) {
  startApp();
  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  // The smallest size the window asks for, from its size hints.
  const std::string hints =
      runProcess({"/usr/bin/xprop", "-id", window, "WM_NORMAL_HINTS"}, env).out;
  const std::size_t at = hints.find("minimum size: ");
  ASSERT_NE(at, std::string::npos) << hints;
  int width = 0, height = 0;
  ASSERT_EQ(std::sscanf(hints.c_str() + at, "minimum size: %d by %d", &width, &height), 2) << hints;
  EXPECT_GE(width, 700);
  xdotool({"windowsize", "--sync", window, std::to_string(width), std::to_string(height)});
  call("open", {dinner()});
  Json layout;
  const bool settled = pumpUntil(
      [&] {
        layout = call("status")["layout"];
        return layout.is_object() && layout.value("width", 0.0) <= width &&
               layout["controls"].is_number();
      },
      30s);
  ASSERT_TRUE(settled) << layout.dump();
  const double innerWidth = layout["width"].get<double>();
  // The page's last band button ends before the shell's controls begin, and
  // nothing is wider than the window (no pane pushed out of view).
  EXPECT_LE(layout["bandRight"].get<double>(), innerWidth - layout["controls"].get<double>())
      << layout.dump();
  EXPECT_LE(layout["scrollWidth"].get<double>(), innerWidth) << layout.dump();
  EXPECT_LE(layout["panesRight"].get<double>(), innerWidth) << layout.dump();
  screenshotWhenDrawn(window, "editor-minimum-size.png");
}

TEST_F(EditorAppTest, TheFirstClickOnABandButtonWorksWhenThePointerArrivedWithoutMoving) {
  startApp();
  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  Json layout;
  ASSERT_TRUE(pumpUntil(
      [&] {
        layout = call("status")["layout"];
        return layout.is_object() && layout["bandButtons"].is_array() &&
               !layout["bandButtons"].empty();
      },
      30s));
  Json button;
  for (const Json& b : layout["bandButtons"])
    if (b.value("text", "").find("New") != std::string::npos) button = b;
  ASSERT_TRUE(button.is_object()) << layout.dump();
  // Where the button is on the screen: the web view's origin inside the window.
  const std::string geometry = xdotool({"getwindowgeometry", "--shell", window}).out;
  int wx = 0, wy = 0;
  ASSERT_EQ(std::sscanf(geometry.c_str(), "WINDOW=%*d\nX=%d\nY=%d", &wx, &wy), 2) << geometry;
  const int x = wx + static_cast<int>(button["x"].get<double>() + button["w"].get<double>() / 2);
  const int y = wy + static_cast<int>(button["y"].get<double>() + button["h"].get<double>() / 2);
  const std::size_t before = call("list").size();
  // The window goes away, the pointer moves to where the button will be, the
  // window comes back under it: the page sees no pointer motion at all.
  xdotool({"windowunmap", "--sync", window});
  xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
  xdotool({"windowmap", "--sync", window});
  call("frame", {15000});
  // What the shell knows then: the last report, from before, says the
  // pointer is not over a control.
  call("bench", {"band", false});
  xdotool({"click", "1"});
  EXPECT_TRUE(pumpUntil([&] { return call("list").size() == before + 1; }, 30s))
      << "the first click did not reach the New button";
  screenshot("band-first-click.png");
}

TEST_F(EditorAppTest, TapbackButtonsHoldTheirTextAndTheSidebarToolsAreDrawn) {
  startApp();
  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  call("open", {dinner()});
  auto buttons = [&] { return call("status")["layout"]["buttons"]; };
  auto find = [&](const Json& list, const std::string& label) {
    for (const Json& b : list)
      if (b.value("label", "") == label) return b;
    return Json();
  };
  Json more;
  ASSERT_TRUE(pumpUntil(
      [&] {
        more = find(buttons(), "Show details");
        return more.is_object();
      },
      30s));
  const std::string geometry = xdotool({"getwindowgeometry", "--shell", window}).out;
  int wx = 0, wy = 0;
  ASSERT_EQ(std::sscanf(geometry.c_str(), "WINDOW=%*d\nX=%d\nY=%d", &wx, &wy), 2) << geometry;
  auto click = [&](const Json& b) {
    const int x = wx + static_cast<int>(b["x"].get<double>() + b["w"].get<double>() / 2);
    const int y = wy + static_cast<int>(b["y"].get<double>() + b["h"].get<double>() / 2);
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    xdotool({"click", "1"});
  };
  click(more);
  Json laugh;
  ASSERT_TRUE(pumpUntil(
      [&] {
        laugh = find(buttons(), "Ha ha");
        return laugh.is_object();
      },
      30s));
  EXPECT_EQ(laugh["text"], "HAHA");
  EXPECT_EQ(laugh["spills"], false) << laugh.dump();
  screenshotWhenDrawn(window, "editor-details.png");
  // The pointer on the conversation's row (the first of the list) shows its
  // tools, the drawn Duplicate icon among them.
  xdotool({"mousemove", "--sync", std::to_string(wx + 120), std::to_string(wy + 130)});
  Json duplicate;
  EXPECT_TRUE(pumpUntil(
      [&] {
        duplicate = find(buttons(), "Duplicate Dinner with Ada");
        return duplicate.is_object();
      },
      30s));
  call("frame", {15000});
  screenshot("editor-sidebar-tools.png");
}

TEST_F(EditorAppTest, MovingAMessageOffersToKeepTheTimesInOrder) {
  startApp();
  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  const std::string id = dinner();
  call("open", {id});
  // Bounds for a loaded machine, where the page may take a while to lay out.
  auto buttons = [&] { return call("status")["layout"]["buttons"]; };
  auto find = [&](const std::string& label) {
    for (const Json& b : buttons())
      if (b.value("label", "") == label) return b;
    return Json();
  };
  const std::string geometry = xdotool({"getwindowgeometry", "--shell", window}).out;
  int wx = 0, wy = 0;
  ASSERT_EQ(std::sscanf(geometry.c_str(), "WINDOW=%*d\nX=%d\nY=%d", &wx, &wy), 2) << geometry;
  auto click = [&](const std::string& label) {
    Json b;
    EXPECT_TRUE(pumpUntil(
        [&] {
          b = find(label);
          return b.is_object();
        },
        30s))
        << label;
    if (!b.is_object()) return;
    xdotool(
        {"mousemove", "--sync",
         std::to_string(wx + static_cast<int>(b["x"].get<double>() + b["w"].get<double>() / 2)),
         std::to_string(wy + static_cast<int>(b["y"].get<double>() + b["h"].get<double>() / 2))});
    xdotool({"click", "1"});
  };
  // On a loaded machine a button's reported place can lag a re-layout and a
  // click miss: each click is repeated while nothing came of it and the
  // control still asks for it (for Move Down: while the order is still the
  // old one, so the message never moves twice).
  auto clickUntil = [&](const std::string& label, const std::function<bool()>& done,
                        const std::function<bool()>& stillAsking) {
    click(label);
    bool happened = pumpUntil(done, 20s);
    for (int again = 0; !happened && again < 2; ++again) {
      if (stillAsking()) click(label);
      happened = pumpUntil(done, 20s);
    }
    return happened;
  };
  const auto shows = [&](const std::string& label) {
    return [&, label] { return find(label).is_object(); };
  };
  ASSERT_TRUE(clickUntil("Show details", shows("Move Down"), shows("Show details")));
  // The first message now comes second with the earlier time: the offer.
  ASSERT_TRUE(clickUntil("Move Down", shows("Keep Times in Order"), [&] {
    return call("open", {id})["messages"][0].value("text", "") == "Are we still on for tonight?";
  })) << "no offer to keep the times in order";
  // Straight on: the offer is a notice that goes after 8 s, longer than a
  // drawn screenshot can take on a loaded machine.
  std::vector<double> times;
  EXPECT_TRUE(clickUntil(
      "Keep Times in Order",
      [&] {
        times.clear();
        const Json opened = call("open", {id});
        for (const Json& m : opened["messages"]) times.push_back(m.value("time", 0.0));
        return times.size() == 5 && std::is_sorted(times.begin(), times.end());
      },
      shows("Keep Times in Order")))
      << ::testing::PrintToString(times);
  screenshotWhenDrawn(window, "editor-keep-times.png");
  EXPECT_EQ(call("open", {id})["messages"][1]["text"], "Are we still on for tonight?");
}

}  // namespace
}  // namespace quorvel::e2e
