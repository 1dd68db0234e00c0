/*
 * Reduces the two ways a GtkDialog can end, a response or its destruction, to one call of a
 * function. answerOnce ties an Answer to the dialog as object data, and both signal handlers go
 * through its give.
 */
#include "web/GtkDialogs.h"

namespace quorvel::web {
namespace {

struct Answer {
  std::function<void(int)> done;

  // Clears done before calling it, so a nested give, as when the callback destroys the dialog,
  // does nothing.
  void give(int response) {
    auto call = std::move(done);
    done = nullptr;
    if (call) call(response);
  }
};

void onResponse(GtkDialog* dialog, int response, gpointer data) {
  // Answered before the window goes, so the destroy below finds nothing left.
  static_cast<Answer*>(data)->give(response);
  gtk_window_destroy(GTK_WINDOW(dialog));
}

void onDestroy(GtkWidget*, gpointer data) { static_cast<Answer*>(data)->give(GTK_RESPONSE_NONE); }

}  // namespace

std::optional<std::string> chosenLocalPath(GtkFileChooser* chooser) {
  g_autoptr(GFile) file = gtk_file_chooser_get_file(chooser);
  g_autofree char* local = file ? g_file_get_path(file) : nullptr;
  if (!local) return std::nullopt;
  return std::string(local);
}

void answerOnce(GtkDialog* dialog, std::function<void(int response)> done) {
  auto* answer = new Answer{std::move(done)};
  // Freed when the dialog is finalised, which is after "destroy", so both handlers find it alive.
  g_object_set_data_full(G_OBJECT(dialog), "quorvel-answer", answer,
                         [](gpointer p) { delete static_cast<Answer*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(onResponse), answer);
  g_signal_connect(dialog, "destroy", G_CALLBACK(onDestroy), answer);
}

}  // namespace quorvel::web
