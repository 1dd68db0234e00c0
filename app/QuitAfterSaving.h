// The application's one way out (the menu, Ctrl+Q, closing the window,
// SIGTERM, SIGINT, SIGHUP): the page stores its pending edits first, for at
// most three seconds, so a page that hangs cannot hold up a logout. Asked
// again while waiting, it quits at once. Before the main loop ends, what this
// process owns outside its memory goes: the agent socket and the llama-server
// it started.
#pragma once

#include <string>

namespace quorvel::app {

void quitAfterSaving();

// Quits the same way, then has the process become executable (an installed
// update) once the main loop has ended.
void restartInto(const std::string& executable);

// Routes SIGTERM, SIGINT and SIGHUP to quitAfterSaving.
void quitOnSignals();

}  // namespace quorvel::app
