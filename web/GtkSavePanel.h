// The save panel on the desktop: a GtkFileChooserNative in save mode (the
// desktop portal's dialog where one runs, GTK's own dialog otherwise), modal
// on the web view's window, or application-modal without one. It offers one
// file filter, the kind's type, prefills the name, and asks before replacing
// an existing file (GTK 4 always does in save mode). confirmReplace asks the
// same for a name the chooser did not see.
#pragma once

#include <string>

#include "web/SaveShareHandler.h"

namespace quorvel::web {

class GtkSavePanel : public SavePanel {
 public:
  struct Options {
    // The folder the panel opens in; empty leaves the choice to GTK.
    std::string initialFolder;
  };

  GtkSavePanel() = default;
  explicit GtkSavePanel(Options options) : options_(std::move(options)) {}

  // view: a GtkWidget (the web view) or null. A path the panel cannot name
  // locally (a remote location) comes back as the empty string.
  void choose(void* view, const SaveKind& kind, const std::string& fileName,
              std::function<void(std::optional<std::string> path)> done) override;
  // A message dialog modal on the view's window, "Cancel" the default;
  // closing it any other way, or its window going, answers false.
  void confirmReplace(void* view, const std::string& path,
                      std::function<void(bool replace)> done) override;

 private:
  Options options_;
};

}  // namespace quorvel::web
