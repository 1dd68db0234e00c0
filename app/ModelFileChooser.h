// The chooser for a model file the person has: an open dialog filtered to
// *.gguf, modal on the window. done gets the path, or nothing when cancelled
// or when the window went away first.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace quorvel::app {

void chooseModelFile(GtkWindow* parent, std::function<void(std::optional<std::string>)> done);

}  // namespace quorvel::app
