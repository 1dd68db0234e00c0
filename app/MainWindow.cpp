#include "app/MainWindow.h"

#include <glib/gi18n.h>

#include <functional>
#include <optional>
#include <string>

#include "agent/AgentServer.h"
#include "app/KeyboardRound.h"
#include "app/MenuCommands.h"
#include "app/ModelFileChooser.h"
#include "app/QuitAfterSaving.h"
#include "app/Shell.h"
#include "app/TitleBand.h"
#include "core/Paths.h"
#include "launch/LaunchCheck.h"
#include "replies/Gemma.h"
#include "replies/SystemModelInstall.h"
#include "replies/SystemModelSetup.h"
#include "web/BundleResource.h"
#include "web/MacWebView.h"
#include "web/WebEvents.h"

namespace quorvel::app {
namespace {

constexpr int kDefaultWidth = 1180;
constexpr int kDefaultHeight = 860;
// The page fits its three panes and its band beside the window controls
// from this width on (its narrower layouts start below 1100 and 900).
constexpr int kMinWidth = 760;
constexpr int kMinHeight = 640;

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

gboolean onCloseRequest(GtkWindow*, gpointer) {
  quitAfterSaving();
  return TRUE;  // the window goes with the application
}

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

WebKitWebView* makePageView() {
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
  return web::makeWebView(options);
}

}  // namespace

void createMainWindow(GtkApplication* app) {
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

  s.web = makePageView();
  GtkWidget* webWidget = GTK_WIDGET(s.web);
  gtk_widget_set_hexpand(webWidget, TRUE);
  gtk_widget_set_vexpand(webWidget, TRUE);
  g_signal_connect(s.web, "notify::title", G_CALLBACK(onPageTitle), nullptr);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay), webWidget);
  g_autoptr(GMenuModel) menu = buildPopoverModel();
  s.controls = makeControls(menu);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), s.controls);
  g_signal_connect(s.web, "load-changed", G_CALLBACK(onPageLoaded), nullptr);
  gtk_window_set_child(s.window, overlay);

  GtkGesture* band = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(band), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(band), GTK_PHASE_CAPTURE);
  g_signal_connect(band, "pressed", G_CALLBACK(onBandPressed), nullptr);
  gtk_widget_add_controller(overlay, GTK_EVENT_CONTROLLER(band));

  gtk_widget_add_controller(window, makeCommandShortcuts());
  installKeyboardRound();
  g_signal_connect(window, "notify::is-active", G_CALLBACK(onActiveChanged), nullptr);
  g_signal_connect(window, "close-request", G_CALLBACK(onCloseRequest), nullptr);
  gtk_window_present(s.window);
}

}  // namespace quorvel::app
