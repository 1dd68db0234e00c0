// QuorvelApp: the GtkApplication "com.ostrevo.quorvel.mac" and its one window.
//
// Start-up order: actions and menu, then on first activation the window with
// the page's web view (which loads the page, installs the bridge and, outside
// launch checks, starts the agent server). A later activation presents the
// same window. Every time the window becomes active the page gets
// quorvel:active. In launch checks the application is not unique on the
// session bus, so a check never hands over to a copy already running.
// The window itself is MainWindow (with KeyboardRound), the actions behind
// the menus AppActions, and the one way out QuitAfterSaving.
#pragma once

#include "core/Paths.h"

namespace quorvel::app {

inline constexpr const char* kApplicationId = core::kApplicationId;

// Runs the application main loop; returns its exit status.
int runQuorvelApp(int argc, char** argv);

}  // namespace quorvel::app
