#include "app/QuorvelApp.h"

#include <glib/gi18n.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/AgentServer.h"
#include "agent/CommandLineToolInstaller.h"
#include "app/BridgeHandlers.h"
#include "app/GtkAlertPresenter.h"
#include "app/MenuCommands.h"
#include "app/ModelFileChooser.h"
#include "app/TitleBand.h"
#include "app/UpdateWindow.h"
#include "core/Paths.h"
#include "core/Translations.h"
#include "launch/LaunchCheck.h"
#include "launch/Updater.h"
#include "replies/AppleModel.h"
#include "replies/Gemma.h"
#include "replies/SystemModelInstall.h"
#include "replies/SystemModelSetup.h"
#include "web/BundleResource.h"
#include "web/MacWebView.h"
#include "web/PageScripts.h"
#include "web/WebAgentHost.h"
#include "web/WebEvents.h"

namespace quorvel::app {
namespace {

constexpr int kDefaultWidth = 1180;
constexpr int kDefaultHeight = 860;
// The page fits its three panes and its band beside the window controls
// from this width on (its narrower layouts start below 1100 and 900).
constexpr int kMinWidth = 760;
constexpr int kMinHeight = 640;

constexpr const char* kCss = R"CSS(
window.quorvel-window, window.quorvel-window > overlay { background: transparent; }
.quorvel-controls { min-height: 52px; margin-right: 10px; }
.quorvel-controls button { min-width: 24px; min-height: 24px; padding: 2px; margin: 0 2px; }
)CSS";

struct Shell {
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* web = nullptr;
  GtkWidget* controls = nullptr;
  GtkWidget* menuButton = nullptr;
  GtkWidget* windowControls = nullptr;
  GtkDirectionType lastTab = GTK_DIR_TAB_FORWARD;
  guint32 tabFromPage = 0;  // the time of the last Tab pressed while the page had the keyboard
  bool wasActive = false;
  std::unique_ptr<GtkAlertPresenter> alerts;
  std::unique_ptr<web::WebAgentHost> agentHost;
#if QUORVEL_SELF_UPDATE
  std::unique_ptr<launch::Updates> updates;
  std::unique_ptr<launch::UpdatePresenter> updateOffers;
#endif
  std::string restartInto;  // set by an installed update: exec it once the loop ends
  bool quitting = false;    // the page is storing its edits before the quit
  bool quitDone = false;
  guint saveLimit = 0;      // the timeout that stops waiting for the page
};

Shell& shell() {
  static Shell* instance = new Shell();  // lives for the process
  return *instance;
}

// --- the title band --------------------------------------------------------

void onBandPressed(GtkGestureClick* gesture, int count, double x, double y, gpointer) {
  Shell& s = shell();
  GtkWidget* overlay = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
  GtkWidget* picked = gtk_widget_pick(overlay, x, y, GTK_PICK_DEFAULT);
  double webX = 0, webY = 0;
  if (!gtk_widget_translate_coordinates(overlay, GTK_WIDGET(s.web), x, y, &webX, &webY)) webY = -1;

  BandPress press;
  press.y = webY;
  press.button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture));
  press.count = count;
  press.overControl = web::overControl(s.web);
  press.onShellControl =
      picked && (picked == s.controls || gtk_widget_is_ancestor(picked, s.controls));
  press.reportHere = web::overControlReportedAt(s.web, webX, webY);

  BandAction action = decideBandPress(press);
  if (action == BandAction::toPage) {
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_DENIED);
    return;
  }
  // The page sees none of this press: given the press but not its release
  // (a move takes the pointer), the web view would go on holding the button
  // and make the page's next press a mere move.
  gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
  if (action == BandAction::toggleMaximize) {
    if (gtk_window_is_maximized(s.window))
      gtk_window_unmaximize(s.window);
    else
      gtk_window_maximize(s.window);
    return;
  }
  GtkNative* native = gtk_widget_get_native(overlay);
  GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
  if (!surface || !GDK_IS_TOPLEVEL(surface)) return;
  double nx = 0, ny = 0, sx = 0, sy = 0;
  gtk_widget_translate_coordinates(overlay, GTK_WIDGET(native), x, y, &nx, &ny);
  gtk_native_get_surface_transform(native, &sx, &sy);
  // The press's own timestamp: compositors refuse moves stamped 0.
  gdk_toplevel_begin_move(
      GDK_TOPLEVEL(surface), gtk_gesture_get_device(GTK_GESTURE(gesture)),
      static_cast<int>(press.button), nx + sx, ny + sy,
      gtk_event_controller_get_current_event_time(GTK_EVENT_CONTROLLER(gesture)));
}

// --- window events ---------------------------------------------------------

void onActiveChanged(GObject* window, GParamSpec*, gpointer) {
  Shell& s = shell();
  bool active = gtk_window_is_active(GTK_WINDOW(window));
  if (active && !s.wasActive) {
    web::sendActive();
    replies::Gemma::shared().refresh();
  }
  s.wasActive = active;
}

// The page keeps its band's buttons clear of the window controls drawn over
// it: it is told their width (which depends on the theme) once it has loaded.
void onPageLoaded(WebKitWebView* web, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || !shell().controls) return;
  int natural = 0;
  gtk_widget_measure(shell().controls, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &natural, nullptr,
                     nullptr);
  const std::string script = "document.documentElement.style.setProperty('--shell-controls', '" +
                             std::to_string(natural + 10) + "px')";
  webkit_web_view_evaluate_javascript(web, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void onPageTitle(GObject* web, GParamSpec*, gpointer) {
  // The window list shows the page's title (the window itself draws none).
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(web));
  gtk_window_set_title(shell().window, title && *title ? title : "Quorvel");
}

// --- actions ---------------------------------------------------------------

void onCommand(GSimpleAction*, GVariant* parameter, gpointer) {
  web::sendCommand(g_variant_get_string(parameter, nullptr));
}

// --- quitting ----------------------------------------------------------------

// Longest wait for the page to store its edits: a page that hangs must not
// hold up a logout.
constexpr guint kPageSaveLimitMs = 3000;

// Everything owned outside this process's memory goes before the loop ends:
// the socket file, and the llama-server this process started.
void finishQuit() {
  Shell& s = shell();
  if (s.quitDone) return;
  s.quitDone = true;
  if (s.saveLimit) g_source_remove(s.saveLimit);
  s.saveLimit = 0;
  agent::stopAgentServer();
  replies::AppleModel::stopSharedServer(std::chrono::seconds(5));
  if (GApplication* app = g_application_get_default()) g_application_quit(app);
}

// The one way out (menu, window close, SIGTERM, SIGINT, SIGHUP): the page
// stores its pending edits first, for at most kPageSaveLimitMs. Asked again
// while waiting, it quits at once.
void quitAfterSaving() {
  Shell& s = shell();
  if (s.quitting || !s.web) return finishQuit();
  s.quitting = true;
  s.saveLimit = g_timeout_add(kPageSaveLimitMs, [](gpointer) -> gboolean {
    shell().saveLimit = 0;
    finishQuit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
  webkit_web_view_call_async_javascript_function(
      s.web, web::kSavePendingScript, -1, g_variant_builder_end(&none), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          g_warning("quorvel: the page could not store its edits: %s", error->message);
          g_error_free(error);
        }
        if (value) g_object_unref(value);
        finishQuit();
      },
      nullptr);
}

gboolean onQuitSignal(gpointer) {
  quitAfterSaving();
  return G_SOURCE_CONTINUE;  // a second signal quits without waiting
}

gboolean onCloseRequest(GtkWindow*, gpointer) {
  quitAfterSaving();
  return TRUE;  // the window goes with the application
}

void onQuit(GSimpleAction*, GVariant*, gpointer) { quitAfterSaving(); }

void onAbout(GSimpleAction*, GVariant*, gpointer) {
  gtk_show_about_dialog(shell().window, "program-name", "Quorvel", "version", QUORVEL_VERSION,
                        "logo-icon-name", kApplicationId, "comments",
                        _("Compose text-message conversations and save them as images and videos."),
                        nullptr);
}

#if QUORVEL_SELF_UPDATE
void restartInto(const std::string& executable) {
  shell().restartInto = executable;
  quitAfterSaving();
}

void onCheckForUpdates(GSimpleAction*, GVariant*, gpointer) {
  Shell& s = shell();
  if (s.updates && s.updates->canCheck())
    showUpdateWindow(s.window, *s.updates, std::nullopt, restartInto);
}

// Releases an automatic check found.
class UpdateOffers : public launch::UpdatePresenter {
 public:
  void offer(const launch::UpdateItem& item) override {
    Shell& s = shell();
    showUpdateWindow(s.window, *s.updates, item, restartInto);
  }
  void askToCheckAutomatically(std::function<void(std::optional<bool>)> answer) override {
    core::Alert alert{_(launch::kAskAutomaticChecks),
                      _(launch::kAskAutomaticChecksDetail),
                      {_(launch::kCheckAutomatically), _(launch::kDontCheck)}};
    shell().alerts->present(alert, [answer = std::move(answer)](int index) {
      answer(index < 0 ? std::nullopt : std::optional<bool>(index == 0));
    });
  }
};
#endif

[[maybe_unused]] void onInstallCommand(GSimpleAction*, GVariant*, gpointer) {
  const std::string home = core::homeDir();
  core::Alert alert = agent::installCommandLineTool(core::bundleDir() + "/Helpers/quorvel",
                                                    agent::commandLineToolCandidates(home), home);
  alert.buttons.clear();  // OK only
  shell().alerts->present(alert, [](int) {});
}

void startLocalModelInstall() {
  replies::SystemModelInstall::shared().start([](std::optional<std::string> error) {
    core::Alert alert;
    if (error) {
      alert.message = _("The local model couldn’t be installed.");
      alert.informative = core::translated(*error);
    } else {
      alert.message = _("The local model is installed.");
      alert.informative = _("Replies are now written on this computer.");
    }
    shell().alerts->present(alert, [](int) {});
  });
}

// Nothing is fetched before the person agreed to the name, the size and the
// space it takes.
void onGetLocalModel(GSimpleAction*, GVariant*, gpointer) {
  replies::SystemModelInstall& install = replies::SystemModelInstall::shared();
  if (install.status().value("state", "") == "installed") {
    shell().alerts->present({_("The local model is already installed."), "", {}}, [](int) {});
    return;
  }
  if (install.running()) return;
  core::Json plan = install.plan();
  auto gb = [](std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
    return std::string(text);
  };
  const std::string name = plan["name"].get<std::string>();
  std::string free =
      plan.contains("free") ? gb(plan["free"].get<std::uint64_t>()) : _("an unknown amount");
  if (!plan["enough"].get<bool>()) {
    shell().alerts->present(
        {core::formatText(_("There isn’t enough free space for %1."), {name}),
         core::formatText(_("It needs %1; the disk of the model store has %2 free."),
                          {gb(plan["needed"].get<std::uint64_t>()), free}),
         {}},
        [](int) {});
    return;
  }
  core::Alert ask{core::formatText(_("Download %1?"), {name}),
                  core::formatText(_("The model is %1. The disk of the model store has %2 free."),
                                   {gb(plan["bytes"].get<std::uint64_t>()), free}),
                  {_("Download"), _("Cancel")}};
  shell().alerts->present(ask, [](int button) {
    if (button == 0) startLocalModelInstall();
  });
}

// The tab's "Use a model file I have", from the menu: the answer in an alert.
void onChooseModelFile(GSimpleAction*, GVariant*, gpointer) {
  core::Reply reply([](std::optional<core::Json> value, std::optional<std::string> error) {
    if (value && value->value("cancelled", false)) return;
    core::Alert alert;
    if (error) {
      alert.message = _("The model file can’t be used.");
      alert.informative = core::translated(*error);
    } else {
      alert.message = _("The model file is in use.");
      alert.informative = _("Replies are now written by it, on this computer.");
    }
    shell().alerts->present(alert, [](int) {});
  });
  replies::SystemModelSetup::shared().handle("chooseModelFile", core::Json::object(), reply);
}

void addActions(GtkApplication* app) {
  GSimpleAction* command = g_simple_action_new("command", G_VARIANT_TYPE_STRING);
  g_signal_connect(command, "activate", G_CALLBACK(onCommand), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(command));
  g_object_unref(command);

  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(onQuit), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
  g_object_unref(quit);

  GSimpleAction* about = g_simple_action_new("about", nullptr);
  g_signal_connect(about, "activate", G_CALLBACK(onAbout), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(about));
  g_object_unref(about);

#if QUORVEL_SELF_UPDATE
  // Enabled only while this build's updater can start a check.
  GSimpleAction* updates = g_simple_action_new("check-updates", nullptr);
  g_simple_action_set_enabled(updates, FALSE);
  g_signal_connect(updates, "activate", G_CALLBACK(onCheckForUpdates), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(updates));
  shell().updates->onCanCheck([updates](bool can) { g_simple_action_set_enabled(updates, can); });
  g_object_unref(updates);
#endif

  GSimpleAction* localModel = g_simple_action_new("get-local-model", nullptr);
  g_signal_connect(localModel, "activate", G_CALLBACK(onGetLocalModel), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(localModel));
  g_object_unref(localModel);

  GSimpleAction* modelFile = g_simple_action_new("choose-model-file", nullptr);
  g_signal_connect(modelFile, "activate", G_CALLBACK(onChooseModelFile), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(modelFile));
  g_object_unref(modelFile);

#if QUORVEL_COMMAND_INSTALLER
  GSimpleAction* install = g_simple_action_new("install-command", nullptr);
  g_signal_connect(install, "activate", G_CALLBACK(onInstallCommand), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(install));
  g_object_unref(install);
#endif
}

// --- the window ------------------------------------------------------------

// GTK leaves the window buttons out of the keyboard's round; without a title
// bar of the desktop's own they are the only way to them from the keyboard.
void letWindowButtonsTakeFocus(GtkWidget* widget) {
  gtk_widget_set_can_focus(widget, TRUE);
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
       child = gtk_widget_get_next_sibling(child)) {
    gtk_widget_set_can_focus(child, TRUE);
    if (GTK_IS_BUTTON(child)) gtk_widget_set_focusable(child, TRUE);
    letWindowButtonsTakeFocus(child);
  }
}

GtkWidget* makeControls(GMenuModel* menu) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_widget_add_css_class(box, "quorvel-controls");
  gtk_widget_set_halign(box, GTK_ALIGN_END);
  gtk_widget_set_valign(box, GTK_ALIGN_START);

  GtkWidget* menuButton = gtk_menu_button_new();
  gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(menuButton), "open-menu-symbolic");
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menuButton), menu);
  gtk_widget_set_tooltip_text(menuButton, _("Menu"));
  // An icon alone names nothing: screen readers read this.
  gtk_accessible_update_property(GTK_ACCESSIBLE(menuButton), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 _("Menu"), -1);
  shell().menuButton = menuButton;
  gtk_widget_set_valign(menuButton, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(box), menuButton);

  GtkWidget* windowControls = gtk_window_controls_new(GTK_PACK_END);
  gtk_window_controls_set_decoration_layout(GTK_WINDOW_CONTROLS(windowControls),
                                            ":minimize,maximize,close");
  gtk_widget_set_valign(windowControls, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(box), windowControls);
  shell().windowControls = windowControls;
  letWindowButtonsTakeFocus(windowControls);
  // GTK makes the buttons anew when the window's state changes.
  g_signal_connect(windowControls, "notify::empty",
                   G_CALLBACK(+[](GObject* controls, GParamSpec*, gpointer) {
                     letWindowButtonsTakeFocus(GTK_WIDGET(controls));
                   }),
                   nullptr);
  return box;
}

// --- the keyboard's round ----------------------------------------------------
//
// Tab runs through the page, then the menu button and the window buttons, then
// the page again (Shift+Tab the other way). When Tab leaves the page's last
// control, WebKit hands focus to the window, and GTK's focus chain then lands
// on a text view inside the web view that shows nothing and swallows every
// key. Focus arriving there is sent on to where the round goes next.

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

// F10 opens the band's menu, as it opens a menu bar elsewhere.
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

void createWindow(GtkApplication* app) {
  Shell& s = shell();
  GtkWidget* window = gtk_application_window_new(app);
  s.window = GTK_WINDOW(window);
  gtk_window_set_title(s.window, "Quorvel");
  gtk_window_set_default_size(s.window, kDefaultWidth, kDefaultHeight);
  // On the window, not the view, so the frame counts towards the minimum.
  gtk_widget_set_size_request(window, kMinWidth, kMinHeight);
  gtk_widget_add_css_class(window, "quorvel-window");
  // An empty title bar: the page draws the band, the controls sit over it.
  // An invisible one keeps client-side decorations (resize edges, shadow).
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_visible(titlebar, FALSE);
  gtk_window_set_titlebar(s.window, titlebar);
  // The menu lives in the band's menu button; a menubar would push the page down.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);

  web::WebViewOptions options;
  options.distRoot = web::distRoot(core::bundleDir() + "/Resources");
  options.launchCheck = launch::LaunchCheck::active();
  options.startAgentServer = [] { agent::startAgentServer(*shell().agentHost); };
  options.installModelsHook = [](std::function<void()> sendModels) {
    replies::Gemma::shared().onChange = [sendModels](const replies::GemmaModel::State&) {
      sendModels();
    };
    replies::SystemModelInstall::shared().onChange = sendModels;
    replies::SystemModelSetup& setup = replies::SystemModelSetup::shared();
    setup.onChange = sendModels;
    setup.chooseFile = [](std::function<void(std::optional<std::string>)> done) {
      app::chooseModelFile(shell().window, std::move(done));
    };
  };
  s.web = web::makeWebView(options);
  GtkWidget* webWidget = GTK_WIDGET(s.web);
  gtk_widget_set_hexpand(webWidget, TRUE);
  gtk_widget_set_vexpand(webWidget, TRUE);
  g_signal_connect(s.web, "notify::title", G_CALLBACK(onPageTitle), nullptr);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay), webWidget);
  GMenuModel* menu = buildPopoverModel();
  s.controls = makeControls(menu);
  g_object_unref(menu);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), s.controls);
  g_signal_connect(s.web, "load-changed", G_CALLBACK(onPageLoaded), nullptr);
  gtk_window_set_child(s.window, overlay);

  GtkGesture* band = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(band), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(band), GTK_PHASE_CAPTURE);
  g_signal_connect(band, "pressed", G_CALLBACK(onBandPressed), nullptr);
  gtk_widget_add_controller(overlay, GTK_EVENT_CONTROLLER(band));

  gtk_widget_add_controller(window, makeCommandShortcuts());
  gtk_widget_add_controller(window, makeMenuKey());
  GtkEventController* tabs = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(tabs, GTK_PHASE_CAPTURE);
  g_signal_connect(tabs, "key-pressed", G_CALLBACK(onWindowKey), nullptr);
  gtk_widget_add_controller(window, tabs);
  GtkEventController* round = gtk_event_controller_key_new();
  g_signal_connect(round, "key-pressed", G_CALLBACK(onControlsKey), nullptr);
  gtk_widget_add_controller(s.controls, round);
  g_signal_connect(window, "notify::focus-widget", G_CALLBACK(onFocusWidget), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(onActiveChanged), nullptr);
  g_signal_connect(window, "close-request", G_CALLBACK(onCloseRequest), nullptr);
  gtk_window_present(s.window);
}

// At quit, and at a polite kill: the socket must not outlive the window.
void onShutdown(GApplication*, gpointer) { agent::removeAgentSocket(); }

void onStartup(GApplication* application, gpointer) {
  GtkApplication* app = GTK_APPLICATION(application);
  Shell& s = shell();
  s.app = app;
  s.alerts = std::make_unique<GtkAlertPresenter>(app);
  s.agentHost = std::make_unique<web::WebAgentHost>(*s.alerts);
  registerBridgeHandlers(web::Dispatcher::shared());
#if QUORVEL_SELF_UPDATE
  s.updates = launch::Updates::forThisProcess();
  s.updateOffers = std::make_unique<UpdateOffers>();
  s.updates->setPresenter(s.updateOffers.get());
  s.updates->scheduleAutomaticChecks();
#endif
  addActions(app);
  setMenuAccels(app);
  GMenuModel* menu = buildMenuModel();
  gtk_application_set_menubar(app, menu);
  g_object_unref(menu);

#ifdef GDK_WINDOWING_X11
  // WM_CLASS carries the application id, as the desktop file's StartupWMClass
  // says; GTK would capitalise the class otherwise.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default()))
    gdk_x11_display_set_program_class(gdk_display_get_default(), kApplicationId);
#endif

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void onActivate(GApplication* application, gpointer) {
  Shell& s = shell();
  if (s.window) {
    gtk_window_present(s.window);
    return;
  }
  createWindow(GTK_APPLICATION(application));
}

}  // namespace

namespace {

constexpr const char* kHelp =
    "Usage: quorvel-app [OPTION]...\n"
    "Opens the Quorvel window: compose text-message conversations, import real ones\n"
    "from a copy of a Messages folder, and save them as pictures and videos. Starting\n"
    "it again brings the running window forward. It opens no files.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Environment:\n"
    "  QUORVEL_LAUNCH_CHECK=DIR  launch check: no agent socket, no stored web data;\n"
    "                            DIR/launched holds \"mounted\" once the page shows\n"
    "  QUORVEL_SELFTEST, QUORVEL_SOCKET  present: no update checks\n"
    "\n"
    "Exit status:\n"
    "  0    the window was closed or the application quit\n"
    "  1    the version could not be read\n"
    "  64   bad usage, such as a file to open\n"
    "\n"
    "Files:\n"
    "  $XDG_RUNTIME_DIR/Quorvel/agent.sock  the socket the quorvel command talks to\n"
    "  $XDG_CONFIG_HOME/Quorvel/settings.ini  settings\n";

// Arguments GApplication would pass on: --version and --help are answered here, and files
// are refused (the window opens none; GApplication would only log a
// critical). Everything else, options included, is left to GApplication.
std::optional<int> handleArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (argument == "--version" || argument == "-V") {
      if (auto version = core::bundleVersion()) {
        std::printf("Quorvel %s\n", version->c_str());
        return 0;
      }
      std::fprintf(stderr, _("Quorvel: can’t read the version from %s/Resources/info.json\n"),
                   core::bundleDir().c_str());
      return 1;
    }
    const bool file = argument == "--" ? i + 1 < argc : !argument.starts_with("-");
    if (file) {
      const char* name = argument == "--" ? argv[i + 1] : argv[i];
      std::fprintf(stderr,
                   _("Quorvel: Quorvel opens no files (%s). Start it without arguments, then "
                     "import or compose conversations in its window.\n"),
                   name);
      return 64;
    }
    if (argument == "--") break;
  }
  return std::nullopt;
}

}  // namespace

int runQuorvelApp(int argc, char** argv) {
  core::initTranslations();
  if (auto status = handleArguments(argc, argv)) return *status;
  // One name everywhere: the window's class and the desktop file's name are the
  // application id, whichever link started the program.
  g_set_prgname(kApplicationId);
  // The name people read (popups' titles, the about dialog) stays the product's.
  g_set_application_name("Quorvel");
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  if (launch::LaunchCheck::active()) flags = G_APPLICATION_NON_UNIQUE;
  GtkApplication* app = gtk_application_new(kApplicationId, flags);
  g_signal_connect(app, "startup", G_CALLBACK(onStartup), nullptr);
  g_signal_connect(app, "activate", G_CALLBACK(onActivate), nullptr);
  g_signal_connect(app, "shutdown", G_CALLBACK(onShutdown), nullptr);
  // A session logout sends SIGTERM; a terminal, SIGINT or SIGHUP.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, onQuitSignal, nullptr);
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  const std::string next = shell().restartInto;
  if (QUORVEL_SELF_UPDATE && !next.empty()) {
    // The bundle now holds the new version: become it.
    char* args[] = {const_cast<char*>(next.c_str()), nullptr};
    ::execv(next.c_str(), args);
  }
  return status;
}

}  // namespace quorvel::app
