#include "app/KeyboardRound.h"

#include <functional>
#include <vector>

#include "app/Shell.h"
#include "web/MacWebView.h"
#include "web/PageScripts.h"

namespace quorvel::app {
namespace {

bool isTab(guint key) {
  return key == GDK_KEY_Tab || key == GDK_KEY_ISO_Left_Tab || key == GDK_KEY_KP_Tab;
}

gboolean onWindowKey(GtkEventControllerKey* keys, guint key, guint, GdkModifierType state,
                     gpointer) {
  if (!isTab(key)) return FALSE;
  Shell& s = shell();
  s.lastTab = (key == GDK_KEY_ISO_Left_Tab || (state & GDK_SHIFT_MASK)) ? GTK_DIR_TAB_BACKWARD
                                                                        : GTK_DIR_TAB_FORWARD;
  GtkWidget* focus = gtk_window_get_focus(s.window);
  if (s.web && focus &&
      (focus == GTK_WIDGET(s.web) || gtk_widget_is_ancestor(focus, GTK_WIDGET(s.web))))
    s.tabFromPage = gtk_event_controller_get_current_event_time(GTK_EVENT_CONTROLLER(keys));
  return FALSE;
}

// The band's buttons in the keyboard's order: the menu, then the window's.
std::vector<GtkWidget*> bandButtons() {
  Shell& s = shell();
  std::vector<GtkWidget*> buttons;
  if (s.menuButton) buttons.push_back(s.menuButton);
  std::function<void(GtkWidget*)> collect = [&](GtkWidget* widget) {
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child)) {
      if (GTK_IS_BUTTON(child) && gtk_widget_get_visible(child))
        buttons.push_back(child);
      else
        collect(child);
    }
  };
  if (s.windowControls) collect(s.windowControls);
  return buttons;
}

void focusPage(GtkDirectionType direction) {
  Shell& s = shell();
  gtk_widget_grab_focus(GTK_WIDGET(s.web));
  web::evaluateIgnoringResult(
      s.web, direction == GTK_DIR_TAB_BACKWARD ? web::kFocusLastScript : web::kFocusFirstScript);
}

// GTK's own Tab skips the window buttons (their box takes no focus), so the
// band moves focus itself: on to the next button, or past either end into the
// page (Tab after the last window button to the page's first control,
// Shift+Tab before the menu button to its last).
gboolean onControlsKey(GtkEventControllerKey* keys, guint key, guint, GdkModifierType state,
                       gpointer) {
  if (!isTab(key)) return FALSE;
  Shell& s = shell();
  if (!s.web) return FALSE;
  // A Tab the page did not use comes back to the window once WebKit has moved
  // focus out for it: it has done its work already.
  if (s.tabFromPage &&
      gtk_event_controller_get_current_event_time(GTK_EVENT_CONTROLLER(keys)) == s.tabFromPage)
    return TRUE;
  const bool back = key == GDK_KEY_ISO_Left_Tab || (state & GDK_SHIFT_MASK);
  GtkWidget* focus = gtk_window_get_focus(s.window);
  const std::vector<GtkWidget*> buttons = bandButtons();
  int at = -1;
  for (size_t i = 0; i < buttons.size(); ++i)
    if (focus && (focus == buttons[i] || gtk_widget_is_ancestor(focus, buttons[i]))) at = int(i);
  if (at < 0) return FALSE;
  const int next = at + (back ? -1 : 1);
  if (next < 0 || next >= int(buttons.size()))
    focusPage(back ? GTK_DIR_TAB_BACKWARD : GTK_DIR_TAB_FORWARD);
  else
    gtk_widget_grab_focus(buttons[next]);
  return TRUE;
}

// The web view's own text view, which no one can see or type into; popovers
// anchored on the web view (the share services) are windows of their own.
bool inWebViewsHiddenChild(GtkWidget* focus) {
  Shell& s = shell();
  return focus && s.web && GTK_IS_TEXT_VIEW(focus) &&
         gtk_widget_get_parent(focus) == GTK_WIDGET(s.web) &&
         gtk_widget_get_native(focus) == GTK_NATIVE(s.window);
}

gboolean sendFocusOn(gpointer) {
  Shell& s = shell();
  GtkWidget* focus = s.window ? gtk_window_get_focus(s.window) : nullptr;
  if (!inWebViewsHiddenChild(focus)) return G_SOURCE_REMOVE;
  const std::vector<GtkWidget*> buttons = bandButtons();
  if (!buttons.empty())
    gtk_widget_grab_focus(s.lastTab == GTK_DIR_TAB_BACKWARD ? buttons.back() : buttons.front());
  return G_SOURCE_REMOVE;
}

// Moved once the focus change in progress is over: WebKit is still handing
// focus on when this notification comes.
void onFocusWidget(GObject*, GParamSpec*, gpointer) {
  Shell& s = shell();
  if (inWebViewsHiddenChild(gtk_window_get_focus(s.window))) g_idle_add(sendFocusOn, nullptr);
}

gboolean onMenuKey(GtkWidget*, GVariant*, gpointer) {
  if (!shell().menuButton) return FALSE;
  gtk_menu_button_popup(GTK_MENU_BUTTON(shell().menuButton));
  return TRUE;
}

GtkEventController* makeMenuKey() {
  GtkEventController* controller = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_CAPTURE);
  gtk_shortcut_controller_add_shortcut(
      GTK_SHORTCUT_CONTROLLER(controller),
      gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_F10, GdkModifierType(0)),
                       gtk_callback_action_new(onMenuKey, nullptr, nullptr)));
  return controller;
}

}  // namespace

void installKeyboardRound() {
  Shell& s = shell();
  GtkWidget* window = GTK_WIDGET(s.window);
  gtk_widget_add_controller(window, makeMenuKey());
  GtkEventController* tabs = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(tabs, GTK_PHASE_CAPTURE);
  g_signal_connect(tabs, "key-pressed", G_CALLBACK(onWindowKey), nullptr);
  gtk_widget_add_controller(window, tabs);
  GtkEventController* round = gtk_event_controller_key_new();
  g_signal_connect(round, "key-pressed", G_CALLBACK(onControlsKey), nullptr);
  gtk_widget_add_controller(s.controls, round);
  g_signal_connect(window, "notify::focus-widget", G_CALLBACK(onFocusWidget), nullptr);
}

}  // namespace quorvel::app
