#include "app/GtkAlertPresenter.h"

#include <memory>

namespace quorvel::app {
namespace {

using Done = std::function<void(int)>;

void onResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* done = static_cast<Done*>(data);
  Done call = std::move(*done);
  *done = nullptr;  // later responses (none expected) answer nothing
  gtk_window_destroy(GTK_WINDOW(dialog));
  if (call) call(response >= 0 ? response : -1);
}

}  // namespace

void GtkAlertPresenter::present(const core::Alert& alert, std::function<void(int)> done) {
  GtkWindow* parent = gtk_application_get_active_window(app_);
  if (!parent) {
    GList* windows = gtk_application_get_windows(app_);
    if (windows) parent = GTK_WINDOW(windows->data);
  }
  if (parent) gtk_window_present(parent);

  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_INFO,
      GTK_BUTTONS_NONE, "%s", alert.message.c_str());
  if (!alert.informative.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             alert.informative.c_str());
  if (alert.buttons.empty()) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", 0);
  } else {
    for (size_t i = 0; i < alert.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  gtk_window_set_title(GTK_WINDOW(dialog), "Quorvel");
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(onResponse), new Done(std::move(done)),
      [](gpointer p, GClosure*) { delete static_cast<Done*>(p); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace quorvel::app
