/*
 * Builds a message dialog for each alert and returns without waiting; the answer reaches done
 * later.
 */
#include "app/GtkAlertPresenter.h"

#include <glib/gi18n.h>

#include "web/GtkDialogs.h"

namespace quorvel::app {

void GtkAlertPresenter::present(const core::Alert& alert, std::function<void(int)> done) {
  GtkWindow* parent = gtk_application_get_active_window(app_);
  // With no active window, the first one in the application's list serves as parent.
  if (!parent) {
    GList* windows = gtk_application_get_windows(app_);
    if (windows) parent = GTK_WINDOW(windows->data);
  }
  if (parent) gtk_window_present(parent);

  // The text goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_INFO,
      GTK_BUTTONS_NONE, "%s", alert.message.c_str());
  if (!alert.informative.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             alert.informative.c_str());
  if (alert.buttons.empty()) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), _("OK"), 0);
  } else {
    // Each button's response id is its index, which is what done receives.
    for (size_t i = 0; i < alert.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  gtk_window_set_title(GTK_WINDOW(dialog), "Quorvel");
  // A button's index, or -1 for an alert closed or destroyed without one.
  web::answerOnce(GTK_DIALOG(dialog), [done = std::move(done)](int response) {
    // GTK's own responses are negative: a closed dialog's -4 becomes -1.
    if (done) done(response >= 0 ? response : -1);
  });
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace quorvel::app
