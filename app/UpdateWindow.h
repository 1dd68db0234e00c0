// The "Check for Updates…" window: checking, "Quorvel is up to date.", or the
// newer version with its notes, then download with progress, verification and
// "Install and Restart". A bundle in a folder this user cannot change offers
// the release's download page instead. One window at a time.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "launch/Updater.h"

namespace quorvel::app {

using RestartInto = std::function<void(const std::string& executable)>;

// Starts a user check and shows its outcome; with `offered`, skips the check
// and shows that release (an automatic check found it).
void showUpdateWindow(GtkWindow* parent, launch::Updates& updates,
                      std::optional<launch::UpdateItem> offered, RestartInto restart);

}  // namespace quorvel::app
