// Shell: what the application's one window is made of, shared by the files
// that build it, drive its keyboard round, answer its actions and quit it.
// One instance, living for the process; main-thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <memory>
#include <string>

#include "app/GtkAlertPresenter.h"
#include "launch/Updater.h"
#include "web/WebAgentHost.h"

namespace quorvel::app {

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
  guint saveLimit = 0;  // the timeout that stops waiting for the page
};

inline Shell& shell() {
  static Shell* instance = new Shell();  // lives for the process
  return *instance;
}

}  // namespace quorvel::app
