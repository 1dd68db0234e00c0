// Alerts as GTK message dialogs, modal on the application's window (or on
// their own when there is none), with the application brought forward first.
#pragma once

#include <gtk/gtk.h>

#include "core/Alert.h"

namespace quorvel::app {

class GtkAlertPresenter : public core::AlertPresenter {
 public:
  explicit GtkAlertPresenter(GtkApplication* app) : app_(app) {}
  void present(const core::Alert& alert, std::function<void(int)> done) override;

 private:
  GtkApplication* app_;
};

}  // namespace quorvel::app
