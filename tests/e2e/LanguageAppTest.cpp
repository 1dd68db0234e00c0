// The application in the person's language and at the keyboard: the real
// binary under its own Xvfb and bus, in German, in Arabic (right to left),
// and driven by Tab alone. Screenshots of each are kept in the build's test
// artifacts to be looked at.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/agent/AgentTestSupport.h"
#include "tests/e2e/AppFixture.h"

namespace quorvel::e2e {
namespace {

using namespace quorvel::agent::testing;
using Json = nlohmann::json;

class LanguageAppTest : public AppFixture {
 protected:
  // A locale for the application, whatever the test's own environment says.
  void speak(const std::string& locale) {
    env.insert(env.end(), {"LC_ALL=" + locale, "LANG=" + locale, "LANGUAGE="});
  }

  Json call(const std::string& method, const Json& params = Json::array()) {
    ProcessResult result = run({method, params.dump()});
    EXPECT_EQ(result.status, 0) << method << ": " << result.err;
    Json answer = Json::parse(result.out, nullptr, false);
    return answer.is_discarded() ? Json::object() : answer;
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

  std::string title(const std::string& window) {
    std::string name = xdotool({"getwindowname", window}).out;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }

  // Every visible window, popovers included (they are windows of their own).
  size_t visibleCount() {
    return linesOf(xdotool({"search", "--onlyvisible", "--classname", ""}).out).size();
  }

  // What has the keyboard in the page: a control's id or name, "" for the
  // page itself, null while the keyboard is outside the page.
  Json focus() { return call("status").value("focus", Json("?")); }

  bool focusBecomes(const Json& wanted) {
    return pumpUntil([&] { return focus() == wanted; }, 30s);
  }

  std::vector<std::string> texts(const std::string& id) {
    std::vector<std::string> out;
    const Json opened = call("open", {id});
    for (const auto& m : opened.value("messages", Json::array()))
      out.push_back(m.value("text", ""));
    return out;
  }

  void key(const std::string& name) { xdotool({"key", name}); }
  void type(const std::string& text) { xdotool({"type", "--delay", "40", text}); }
};

TEST_F(LanguageAppTest, GermanMenuSaveDialogAndPage) {
  speak("de_DE.UTF-8");
  startApp();
  Json state = call("status");
  EXPECT_EQ(state.value("language", "").substr(0, 2), "de") << state;
  EXPECT_EQ(state["direction"], "ltr");

  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  press(window, {"ctrl+n"});
  EXPECT_TRUE(pumpUntil([&] { return title(window) == "Quorvel — Neue Unterhaltung"; }, 20s))
      << title(window);

  // F10 opens the band's menu.
  const size_t shown = visibleCount();
  press(window, {"F10"});
  ASSERT_TRUE(pumpUntil([&] { return visibleCount() > shown; }, 15s)) << "F10 opened no menu";
  screenshot("language-de-menu.png");
  key("Escape");
  ASSERT_TRUE(pumpUntil([&] { return visibleCount() == shown; }, 15s));

  // The save panel: our title, GTK's own German buttons.
  press(window, {"ctrl+s"});
  std::string panel;
  ASSERT_TRUE(pumpUntil(
      [&] {
        auto found = linesOf(xdotool({"search", "--onlyvisible", "--name", "^Speichern$"}).out);
        if (!found.empty()) panel = found[0];
        return !panel.empty();
      },
      60s))
      << "no save panel named Speichern";
  screenshot("language-de-save.png");
  press(panel, {"Escape"});
  EXPECT_TRUE(pumpUntil(
      [&] { return call("status").value("notice", "") == "Speichern abgebrochen."; }, 30s))
      << call("status");
}

TEST_F(LanguageAppTest, GermanConsentAlert) {
  speak("de_DE.UTF-8");
  startApp();
  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  press(window, {"ctrl+n"});
  ASSERT_EQ(drawnFrame(window, 600, 400).status, 0);
  screenshot("language-de-before-alert.png");
  GdkPixbuf* earlier =
      gdk_pixbuf_new_from_file((kArtifacts + "/language-de-before-alert.png").c_str(), nullptr);
  ASSERT_TRUE(earlier);
  const auto before = windows();
  Client client(socketPath());
  ASSERT_TRUE(client.send(R"({"method":"chats","params":[]})"
                          "\n"));
  auto alert = newWindow(before);
  ASSERT_TRUE(alert) << "no consent alert";
  // The alert is on the screen once most of its place looks different.
  const auto geometry = linesOf(xdotool({"getwindowgeometry", "--shell", *alert}).out);
  int x = 0, y = 0, w = 0, h = 0;
  for (const auto& line : geometry) {
    if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
    if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
    if (line.rfind("WIDTH=", 0) == 0) w = std::stoi(line.substr(6));
    if (line.rfind("HEIGHT=", 0) == 0) h = std::stoi(line.substr(7));
  }
  ASSERT_GT(w, 0);
  EXPECT_TRUE(pumpUntil(
      [&] {
        screenshot("language-de-alert.png");
        GdkPixbuf* shot =
            gdk_pixbuf_new_from_file((kArtifacts + "/language-de-alert.png").c_str(), nullptr);
        if (!shot) return false;
        auto pixel = [](GdkPixbuf* pb, int px, int py) {
          const guchar* p = gdk_pixbuf_read_pixels(pb) + py * gdk_pixbuf_get_rowstride(pb) +
                            px * gdk_pixbuf_get_n_channels(pb);
          return (p[0] << 16) | (p[1] << 8) | p[2];
        };
        int changed = 0, total = 0;
        for (int py = y; py < y + h; py += 4)
          for (int px = x; px < x + w; px += 4, ++total)
            changed += pixel(shot, px, py) != pixel(earlier, px, py);
        g_object_unref(shot);
        return changed * 10 > total * 3;
      },
      30s));
  g_object_unref(earlier);
  press(*alert, {"Escape"});  // not allowed
  EXPECT_TRUE(client.readLine().has_value());
}

TEST_F(LanguageAppTest, ArabicMirrorsThePage) {
  speak("ar_EG.UTF-8");
  startApp();
  Json state = call("status");
  EXPECT_EQ(state["language"], "ar-EG") << state;
  EXPECT_EQ(state["direction"], "rtl");

  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  press(window, {"ctrl+n"});
  ASSERT_TRUE(pumpUntil([&] { return title(window) == "Quorvel — محادثة جديدة"; }, 20s))
      << title(window);
  ASSERT_EQ(drawnFrame(window, 600, 400).status, 0);
  screenshot("language-ar.png");

  // The conversation list is on the right now: its grey (#ececf0) fills the
  // right of the window below the list, and the left is the phone's pane.
  GError* error = nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file((kArtifacts + "/language-ar.png").c_str(), &error);
  ASSERT_TRUE(shot) << (error ? error->message : "");
  auto isSidebar = [&](int x, int y) {
    const guchar* p = gdk_pixbuf_read_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                      x * gdk_pixbuf_get_n_channels(shot);
    return std::abs(p[0] - 0xec) <= 2 && std::abs(p[1] - 0xec) <= 2 && std::abs(p[2] - 0xf0) <= 2;
  };
  EXPECT_TRUE(isSidebar(1100, 600));
  EXPECT_FALSE(isSidebar(100, 600));
  g_object_unref(shot);
}

// From the page's last control Tab goes to the band's menu button, the
// window's three buttons, and back to the page's first control; Shift+Tab the
// same way back. What is typed where the round ends lands in the field.
TEST_F(LanguageAppTest, TabGoesRoundThePageAndTheBandsButtons) {
  startApp();
  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  // A key pressed while the window is still taking the focus can be lost on a
  // busy machine: pressed again only while no conversation came of it.
  auto made = [&] {
    const Json list = call("list");
    return list.is_array() && !list.empty();
  };
  for (int attempt = 0; attempt < 3 && !made(); ++attempt) {
    press(window, {"ctrl+n"});
    pumpUntil(made, 10s);
  }
  ASSERT_TRUE(made());
  ASSERT_TRUE(focusBecomes("composer-text")) << focus();
  const std::string id = call("list")[0].value("id", "");
  type("abc");
  key("Return");
  ASSERT_TRUE(pumpUntil([&] { return texts(id) == std::vector<std::string>{"abc"}; }, 20s));
  ASSERT_TRUE(focusBecomes("composer-text"));  // the keyboard stays in the composer

  // After the composer (the Write buttons wait for a model) the page's last
  // control is the link that says how to turn replies on.
  key("Tab");
  ASSERT_TRUE(focusBecomes("Turn replies on…")) << focus();
  key("Tab");
  ASSERT_TRUE(focusBecomes(nullptr)) << "Tab stayed in the page";
  // The keyboard is on the menu button: Return opens the menu.
  const size_t shown = visibleCount();
  key("Return");
  ASSERT_TRUE(pumpUntil([&] { return visibleCount() > shown; }, 15s)) << "focus is not on the menu";
  key("Escape");
  ASSERT_TRUE(pumpUntil([&] { return visibleCount() == shown; }, 15s));
  for (int button = 0; button < 3; ++button) {  // minimise, maximise, close
    key("Tab");
    EXPECT_TRUE(focusBecomes(nullptr)) << "window button " << button;
  }
  key("Tab");
  ASSERT_TRUE(focusBecomes("New Conversation (Ctrl+N)")) << focus();

  // And back: the window's buttons, the menu, the link, then the composer.
  for (int button = 0; button < 3; ++button) {
    key("shift+Tab");
    EXPECT_TRUE(focusBecomes(nullptr)) << "window button " << button;
  }
  key("shift+Tab");
  key("Return");
  ASSERT_TRUE(pumpUntil([&] { return visibleCount() > shown; }, 15s)) << "focus is not on the menu";
  key("Escape");
  ASSERT_TRUE(pumpUntil([&] { return visibleCount() == shown; }, 15s));
  key("shift+Tab");
  ASSERT_TRUE(focusBecomes("Turn replies on…")) << focus();
  key("shift+Tab");
  ASSERT_TRUE(focusBecomes("composer-text")) << focus();
  type("def");
  key("Return");
  EXPECT_TRUE(pumpUntil([&] { return texts(id) == std::vector<std::string>{"abc", "def"}; }, 20s));
}

}  // namespace
}  // namespace quorvel::e2e
