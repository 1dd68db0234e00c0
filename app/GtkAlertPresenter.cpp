#include "app/GtkAlertPresenter.h"

#include <glib/gi18n.h>

#include <memory>

namespace quorvel::app {
namespace {

using Done = std::function<void(int)>;

// The answer of one alert on screen, given once whichever way the alert goes:
// a button, closing it, or its destruction (its window destroyed, or the
// parent it is destroyed with). A waiter on an alert that vanished without a
// response would otherwise wait for ever.
struct Answer {
  Done done;

  void give(int index) {
    Done call = std::move(done);
    done = nullptr;
    if (call) call(index);
  }
};

void onResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  // Answered before the window goes, so the destroy below finds nothing left.
  answer->give(response >= 0 ? response : -1);
  gtk_window_destroy(GTK_WINDOW(dialog));
}

void onDestroy(GtkWidget*, gpointer data) { static_cast<Answer*>(data)->give(-1); }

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
    gtk_dialog_add_button(GTK_DIALOG(dialog), _("OK"), 0);
  } else {
    for (size_t i = 0; i < alert.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  gtk_window_set_title(GTK_WINDOW(dialog), "Quorvel");
  // One Answer for both signals, freed with the dialog.
  auto* answer = new Answer{std::move(done)};
  g_object_set_data_full(G_OBJECT(dialog), "quorvel-answer", answer,
                         [](gpointer p) { delete static_cast<Answer*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(onResponse), answer);
  g_signal_connect(dialog, "destroy", G_CALLBACK(onDestroy), answer);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace quorvel::app
