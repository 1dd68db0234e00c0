#include "app/QuorvelApp.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/AgentServer.h"
#include "agent/CommandLineToolInstaller.h"
#include "app/BridgeHandlers.h"
#include "app/GtkAlertPresenter.h"
#include "app/MenuCommands.h"
#include "app/TitleBand.h"
#include "app/UpdateWindow.h"
#include "core/Paths.h"
#include "launch/LaunchCheck.h"
#include "launch/Updater.h"
#include "replies/AppleModel.h"
#include "replies/Gemma.h"
#include "replies/SystemModelInstall.h"
#include "web/BundleResource.h"
#include "web/MacWebView.h"
#include "web/PageScripts.h"
#include "web/WebAgentHost.h"
#include "web/WebEvents.h"

namespace quorvel::app {
namespace {

constexpr int kDefaultWidth = 1180;
constexpr int kDefaultHeight = 860;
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
  bool wasActive = false;
  std::unique_ptr<GtkAlertPresenter> alerts;
  std::unique_ptr<web::WebAgentHost> agentHost;
  std::unique_ptr<launch::Updates> updates;
  std::unique_ptr<launch::UpdatePresenter> updateOffers;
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

  BandAction action = decideBandPress(press);
  if (action == BandAction::toPage) {
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_DENIED);
    return;
  }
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
                        "Compose text-message conversations and save them as images and videos.",
                        nullptr);
}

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
};

void onInstallCommand(GSimpleAction*, GVariant*, gpointer) {
  const std::string home = core::homeDir();
  core::Alert alert = agent::installCommandLineTool(core::bundleDir() + "/Helpers/quorvel",
                                                    agent::commandLineToolCandidates(home), home);
  alert.buttons.clear();  // OK only
  shell().alerts->present(alert, [](int) {});
}

void onGetLocalModel(GSimpleAction*, GVariant*, gpointer) {
  replies::SystemModelInstall& install = replies::SystemModelInstall::shared();
  if (install.status().value("state", "") == "installed") {
    shell().alerts->present({"The local model is already installed.", "", {}}, [](int) {});
    return;
  }
  install.start([](std::optional<std::string> error) {
    core::Alert alert;
    if (error) {
      alert.message = "The local model couldn’t be installed.";
      alert.informative = *error;
    } else {
      alert.message = "The local model is installed.";
      alert.informative = "Replies are now written on this computer.";
    }
    shell().alerts->present(alert, [](int) {});
  });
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

  // Enabled only while this build's updater can start a check.
  GSimpleAction* updates = g_simple_action_new("check-updates", nullptr);
  g_simple_action_set_enabled(updates, FALSE);
  g_signal_connect(updates, "activate", G_CALLBACK(onCheckForUpdates), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(updates));
  shell().updates->onCanCheck([updates](bool can) { g_simple_action_set_enabled(updates, can); });
  g_object_unref(updates);

  GSimpleAction* localModel = g_simple_action_new("get-local-model", nullptr);
  g_signal_connect(localModel, "activate", G_CALLBACK(onGetLocalModel), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(localModel));
  g_object_unref(localModel);

  GSimpleAction* install = g_simple_action_new("install-command", nullptr);
  g_signal_connect(install, "activate", G_CALLBACK(onInstallCommand), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(install));
  g_object_unref(install);
}

// --- the window ------------------------------------------------------------

GtkWidget* makeControls(GMenuModel* menu) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_widget_add_css_class(box, "quorvel-controls");
  gtk_widget_set_halign(box, GTK_ALIGN_END);
  gtk_widget_set_valign(box, GTK_ALIGN_START);

  GtkWidget* menuButton = gtk_menu_button_new();
  gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(menuButton), "open-menu-symbolic");
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menuButton), menu);
  gtk_widget_set_tooltip_text(menuButton, "Menu");
  gtk_widget_set_valign(menuButton, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(box), menuButton);

  GtkWidget* windowControls = gtk_window_controls_new(GTK_PACK_END);
  gtk_window_controls_set_decoration_layout(GTK_WINDOW_CONTROLS(windowControls),
                                            ":minimize,maximize,close");
  gtk_widget_set_valign(windowControls, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(box), windowControls);
  return box;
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
  gtk_window_set_child(s.window, overlay);

  GtkGesture* band = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(band), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(band), GTK_PHASE_CAPTURE);
  g_signal_connect(band, "pressed", G_CALLBACK(onBandPressed), nullptr);
  gtk_widget_add_controller(overlay, GTK_EVENT_CONTROLLER(band));

  gtk_widget_add_controller(window, makeCommandShortcuts());
  g_signal_connect(window, "notify::is-active", G_CALLBACK(onActiveChanged), nullptr);
  g_signal_connect(window, "close-request", G_CALLBACK(onCloseRequest), nullptr);
  gtk_window_present(s.window);
}

void onStartup(GApplication* application, gpointer) {
  GtkApplication* app = GTK_APPLICATION(application);
  Shell& s = shell();
  s.app = app;
  s.alerts = std::make_unique<GtkAlertPresenter>(app);
  s.agentHost = std::make_unique<web::WebAgentHost>(*s.alerts);
  registerBridgeHandlers(web::Dispatcher::shared());
  s.updates = launch::Updates::forThisProcess();
  s.updateOffers = std::make_unique<UpdateOffers>();
  s.updates->setPresenter(s.updateOffers.get());
  s.updates->scheduleAutomaticChecks();
  addActions(app);
  setMenuAccels(app);
  GMenuModel* menu = buildMenuModel();
  gtk_application_set_menubar(app, menu);
  g_object_unref(menu);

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

// Arguments GApplication would pass on: --version is answered here, and files
// are refused (the window opens none; GApplication would only log a
// critical). Everything else, options included, is left to GApplication.
std::optional<int> handleArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--version") {
      if (auto version = core::bundleVersion()) {
        std::printf("Quorvel %s\n", version->c_str());
        return 0;
      }
      std::fprintf(stderr, "Quorvel: can’t read the version from %s/Resources/info.json\n",
                   core::bundleDir().c_str());
      return 1;
    }
    const bool file = argument == "--" ? i + 1 < argc : !argument.starts_with("-");
    if (file) {
      const char* name = argument == "--" ? argv[i + 1] : argv[i];
      std::fprintf(stderr,
                   "Quorvel: Quorvel opens no files (%s). Start it without arguments, then "
                   "import or compose conversations in its window.\n",
                   name);
      return 64;
    }
    if (argument == "--") break;
  }
  return std::nullopt;
}

}  // namespace

int runQuorvelApp(int argc, char** argv) {
  if (auto status = handleArguments(argc, argv)) return *status;
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  if (launch::LaunchCheck::active()) flags = G_APPLICATION_NON_UNIQUE;
  GtkApplication* app = gtk_application_new(kApplicationId, flags);
  g_signal_connect(app, "startup", G_CALLBACK(onStartup), nullptr);
  g_signal_connect(app, "activate", G_CALLBACK(onActivate), nullptr);
  // A session logout sends SIGTERM; a terminal, SIGINT or SIGHUP.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, onQuitSignal, nullptr);
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  const std::string next = shell().restartInto;
  if (!next.empty()) {
    // The bundle now holds the new version: become it.
    char* args[] = {const_cast<char*>(next.c_str()), nullptr};
    ::execv(next.c_str(), args);
  }
  return status;
}

}  // namespace quorvel::app
