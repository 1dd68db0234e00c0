// MenuCommands: the menu items that drive the page, and their keys.
//
// Each page command item sends quorvel:command with its word. The keys are
// caught in the window's capture phase, before the web view sees them, so
// they reach the page even while a text field in it has focus, and Ctrl+S
// never opens a dialog of the shell's own.
#pragma once

#include <gtk/gtk.h>

#include <vector>

namespace quorvel::app {

struct PageCommand {
  const char* title;
  const char* word;
  std::vector<const char*> keys;  // GTK accelerator strings; the first is shown
};

// In menu order.
const std::vector<PageCommand>& pageCommands();

// The application menu model: app items (About Quorvel, Check for Updates…,
// Get Local Model…, Install Command-Line Tool…, Quit), File, Edit and Window
// sections. Actions: app.about, app.check-updates, app.get-local-model,
// app.install-command, app.quit, app.command(s).
GMenuModel* buildMenuModel();

// The same items as one flat list of sections, for the band's menu button.
GMenuModel* buildPopoverModel();

// Sets the application accelerators shown in the menu.
void setMenuAccels(GtkApplication* app);

// A capture-phase controller for window that activates app.command for
// every page command key (and app.quit for Ctrl+Q).
GtkEventController* makeCommandShortcuts();

}  // namespace quorvel::app
