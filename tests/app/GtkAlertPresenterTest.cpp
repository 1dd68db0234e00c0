// The alert presenter's real dialogs on a private X server: every way an alert
// can leave the screen answers it exactly once. A waiter (the Messages consent
// of the agent server) depends on that answer.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/GtkAlertPresenter.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/fixtures/OwnDisplay.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest's names: last.
#include <gdk/x11/gdkx.h>

namespace quorvel::app {
namespace {

using agent::testing::pumpUntil;
using agent::testing::runProcess;
using namespace std::chrono_literals;

// Gives the window X input focus by its X id, then sends the key to whatever has focus. With
// --sync, xdotool waits for the focus change, so the key can't go to another window. A failed
// ASSERT leaves only this helper; the test carries on to its wait for an answer.
void press(GtkWindow* target, const std::string& key) {
  const auto xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(target)));
  ASSERT_EQ(
      runProcess({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(xid)}, {}).status, 0);
  ASSERT_EQ(runProcess({"/usr/bin/xdotool", "key", key}, {}).status, 0);
}

TEST(GtkAlertPresenter, EveryWayAnAlertGoesAnswersItOnce) {
  if (!gui::startOwnDisplay()) GTEST_SKIP() << "no X server or GTK here";
  GtkApplication* app =
      gtk_application_new("com.ostrevo.quorvel.tests.alerts", G_APPLICATION_NON_UNIQUE);
  ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, nullptr));
  GtkAlertPresenter presenter(app);

  // The window is passed as a reference to the pointer so that a case can destroy it and set it to
  // null. The answer is the index of the button, or -1 when the alert goes without one being
  // chosen.
  struct Case {
    const char* way;
    bool withWindow;
    std::function<void(GtkWindow* alert, GtkWindow*& window)> dismiss;
    int answer;
  };
  const Case cases[] = {
      {"Return: the default button", true, [](GtkWindow* a, GtkWindow*&) { press(a, "Return"); },
       0},
      {"Escape", true, [](GtkWindow* a, GtkWindow*&) { press(a, "Escape"); }, -1},
      {"closed like by the title bar's button", true,
       [](GtkWindow* a, GtkWindow*&) { gtk_window_close(a); }, -1},
      {"its window destroyed", true, [](GtkWindow* a, GtkWindow*&) { gtk_window_destroy(a); }, -1},
      {"destroyed with its parent", true,
       [](GtkWindow*, GtkWindow*& w) {
         gtk_window_destroy(w);
         // Null tells the end of the loop that the window is already gone; otherwise it would be
         // destroyed a second time.
         w = nullptr;
       },
       -1},
      {"without a window, destroyed", false,
       [](GtkWindow* a, GtkWindow*&) { gtk_window_destroy(a); }, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    GtkWindow* window = nullptr;
    if (c.withWindow) {
      window = GTK_WINDOW(gtk_application_window_new(app));
      gtk_window_present(window);
      ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    }
    // Taken before presenting, so the alert can be told apart as the mapped toplevel that isn't in
    // this list.
    const auto before = gui::toplevels();
    // A list rather than a single value, so a second answer would show up as an extra element.
    std::vector<int> answers;
    presenter.present(
        {"Let agents read Messages?", "A program wants to.", {"Allow", "Don’t Allow"}},
        [&answers](int index) { answers.push_back(index); });
    GtkWindow* alert = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
      for (GtkWindow* w : gui::toplevels())
        if (std::find(before.begin(), before.end(), w) == before.end() &&
            gtk_widget_get_mapped(GTK_WIDGET(w)))
          alert = w;
      return alert != nullptr;
    }));
    if (window) EXPECT_EQ(gtk_window_get_transient_for(alert), window);
    // GObject sets the variable to null when the alert is finalized, which is what the later wait
    // looks for.
    g_object_add_weak_pointer(G_OBJECT(alert), reinterpret_cast<gpointer*>(&alert));

    c.dismiss(alert, window);
    EXPECT_TRUE(pumpUntil([&] { return !answers.empty(); }, 30s)) << "never answered";
    // Gone for good, and still one answer.
    EXPECT_TRUE(pumpUntil([&] { return alert == nullptr; }, 30s));
    // Compared after the wait for the alert's end, so an answer repeated during teardown is
    // counted too.
    EXPECT_EQ(answers, std::vector<int>{c.answer});
    // An alert that outlived the wait would otherwise write to this local variable after the
    // iteration ends.
    if (alert) g_object_remove_weak_pointer(G_OBJECT(alert), reinterpret_cast<gpointer*>(&alert));
    if (window) gtk_window_destroy(window);
  }
  g_object_unref(app);
}

}  // namespace
}  // namespace quorvel::app
