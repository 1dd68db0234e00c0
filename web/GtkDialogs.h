// What the shell's GTK dialogs share: the local path a file chooser accepted,
// and an answer that a message dialog gives exactly once, whichever way it
// goes (a button, closing it, or its destruction with its parent), so that
// nothing waits for ever on a dialog that vanished.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace quorvel::web {

// The chooser's file as a local path; nothing when it has none (no file, or
// one that is not on a local file system).
std::optional<std::string> chosenLocalPath(GtkFileChooser* chooser);

// Calls done once: with the response's id when one comes (the dialog is then
// destroyed), or with GTK_RESPONSE_NONE when the dialog is destroyed first.
// The answer lives as long as the dialog.
void answerOnce(GtkDialog* dialog, std::function<void(int response)> done);

}  // namespace quorvel::web
