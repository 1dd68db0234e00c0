/*
 * Carries the process from its arguments to its exit status. Help, version and file arguments are
 * answered before an application object exists. Otherwise the application runs: startup fills
 * shell() with the services and actions, and activation then creates the window or raises the one
 * already there. Once the main loop has ended and the application is released, the process returns
 * its status or becomes the executable that restartInto named.
 */
#include "app/QuorvelApp.h"

#include <glib/gi18n.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/AgentServer.h"
#include "app/AppActions.h"
#include "app/BridgeHandlers.h"
#include "app/MainWindow.h"
#include "app/MenuCommands.h"
#include "app/QuitAfterSaving.h"
#include "app/Shell.h"
#include "app/UpdateWindow.h"
#include "core/Paths.h"
#include "core/Translations.h"
#include "launch/LaunchCheck.h"
#include "launch/Updater.h"
#include "web/Dispatcher.h"

namespace quorvel::app {
namespace {

// The class names are the ones MainWindow.cpp puts on the window and on the controls' box, so a
// rename has to be made in both places.
constexpr const char* kCss = R"CSS(
window.quorvel-window, window.quorvel-window > overlay { background: transparent; }
.quorvel-controls { min-height: 52px; margin-right: 10px; }
.quorvel-controls button { min-width: 24px; min-height: 24px; padding: 2px; margin: 0 2px; }
)CSS";

#if QUORVEL_SELF_UPDATE
// Releases an automatic check found.
class UpdateOffers : public launch::UpdatePresenter {
 public:
  // restartInto goes along as a callback: given an executable, it quits by way of the page's save
  // and leaves the path for runQuorvelApp to start.
  void offer(const launch::UpdateItem& item) override {
    Shell& s = shell();
    showUpdateWindow(s.window, *s.updates, item, restartInto);
  }
  void askToCheckAutomatically(std::function<void(std::optional<bool>)> answer) override {
    core::Alert alert{_(launch::kAskAutomaticChecks),
                      _(launch::kAskAutomaticChecksDetail),
                      {_(launch::kCheckAutomatically), _(launch::kDontCheck)}};
    shell().alerts->present(alert, [answer = std::move(answer)](int index) {
      // Index 0 gives true, a higher one false, and a negative one no value, which keeps an
      // unanswered question apart from a no.
      answer(index < 0 ? std::nullopt : std::optional<bool>(index == 0));
    });
  }
};
#endif

// At quit, and at a polite kill: the socket must not outlive the window.
void onShutdown(GApplication*, gpointer) { agent::removeAgentSocket(); }

// GApplication emits startup once, before the first activate, so createMainWindow finds everything
// set here.
void onStartup(GApplication* application, gpointer) {
  GtkApplication* app = GTK_APPLICATION(application);
  Shell& s = shell();
  s.app = app;
  s.alerts = std::make_unique<GtkAlertPresenter>(app);
  // Built on the alert presenter, which therefore has to be created first.
  s.agentHost = std::make_unique<web::WebAgentHost>(*s.alerts);
  registerBridgeHandlers(web::Dispatcher::shared());
#if QUORVEL_SELF_UPDATE
  s.updates = launch::Updates::forThisProcess();
  s.updateOffers = std::make_unique<UpdateOffers>();
  // The updater gets a plain pointer while shell() owns the object. It is set before checks are
  // scheduled, so that a release they find has somewhere to be shown.
  s.updates->setPresenter(s.updateOffers.get());
  s.updates->scheduleAutomaticChecks();
#endif
  addAppActions(app);
  setMenuAccels(app);
  // The application takes its own reference to the menu bar, so this one can go when the function
  // ends.
  g_autoptr(GMenuModel) menu = buildMenuModel();
  gtk_application_set_menubar(app, menu);

#ifdef GDK_WINDOWING_X11
  // WM_CLASS carries the application id, as the desktop file's StartupWMClass
  // says; GTK would capitalise the class otherwise.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default()))
    gdk_x11_display_set_program_class(gdk_display_get_default(), kApplicationId);
#endif

  g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1);
  // Application priority puts these rules above the theme's and below the user's own stylesheet.
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void onActivate(GApplication* application, gpointer) {
  Shell& s = shell();
  // Starting the program again activates the running instance, which arrives here with its window
  // already built.
  if (s.window) {
    gtk_window_present(s.window);
    return;
  }
  createMainWindow(GTK_APPLICATION(application));
}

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
  // The first argument that matters decides: "--version notes.txt" prints the version and never
  // looks at the file, while "notes.txt --version" is refused with 64.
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
    // Whatever follows "--" is a file name even if it starts with a dash, so "-- -x" is refused
    // and names -x. A "--" with nothing after it passes. An empty argument has no dash and counts
    // as a file.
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
  // No value means that the application should run.
  return std::nullopt;
}

}  // namespace

int runQuorvelApp(int argc, char** argv) {
  // Comes before the arguments are read, because the messages that refuse them are translated.
  core::initTranslations();
  if (auto status = handleArguments(argc, argv)) return *status;
  // One name everywhere: the window's class and the desktop file's name are the
  // application id, whichever link started the program.
  g_set_prgname(kApplicationId);
  // The name people read (popups' titles, the about dialog) stays the product's.
  g_set_application_name("Quorvel");
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  // A launch check thus runs in its own process even while another Quorvel is open, instead of
  // activating that one and exiting.
  if (launch::LaunchCheck::active()) flags = G_APPLICATION_NON_UNIQUE;
  int status = 0;
  {  // the application is released before a restart replaces the process
    g_autoptr(GtkApplication) app = gtk_application_new(kApplicationId, flags);
    g_signal_connect(app, "startup", G_CALLBACK(onStartup), nullptr);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), nullptr);
    g_signal_connect(app, "shutdown", G_CALLBACK(onShutdown), nullptr);
    quitOnSignals();
    status = g_application_run(G_APPLICATION(app), argc, argv);
  }
  const std::string next = shell().restartInto;
  // The macro is used as a value here, so each build must define it, as 0 or 1; #if alone would
  // accept it undefined.
  if (QUORVEL_SELF_UPDATE && !next.empty()) {
    // The bundle now holds the new version: become it.
    char* args[] = {const_cast<char*>(next.c_str()), nullptr};
    ::execv(next.c_str(), args);
  }
  // Also reached when execv fails, since on success that call does not return.
  return status;
}

}  // namespace quorvel::app
