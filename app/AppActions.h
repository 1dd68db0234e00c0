// AppActions: the application's actions, the targets of the menus and keys
// in MenuCommands. app.command(s) sends quorvel:command with its word to the
// page; app.quit quits after the page has stored its edits; app.about shows
// the about dialog; app.get-local-model offers the local model's download
// (its name, size and the free space first); app.choose-model-file takes a
// model file the person has; app.install-command (where built) links the
// quorvel command into a bin folder; app.check-updates (where built) opens
// the update window, enabled only while the updater can start a check.
// Their answers are alerts on the window.
#pragma once

#include <gtk/gtk.h>

namespace quorvel::app {

// Adds them all to app; shell().updates must exist in a self-updating build.
void addAppActions(GtkApplication* app);

}  // namespace quorvel::app
