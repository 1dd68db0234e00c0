#include "app/ModelFileChooser.h"

#include <glib/gi18n.h>

namespace quorvel::app {
namespace {

using Done = std::function<void(std::optional<std::string>)>;

// One open chooser; answers once.
struct OpenChooser {
  GtkFileChooserNative* native = nullptr;
  Done done;
};

void onResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* chooser = static_cast<OpenChooser*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* local = file ? g_file_get_path(file) : nullptr;
    if (local) path = std::string(local);
    g_free(local);
    if (file) g_object_unref(file);
  }
  Done done = std::move(chooser->done);
  g_signal_handlers_disconnect_by_data(chooser->native, chooser);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser->native));
  g_object_unref(chooser->native);
  delete chooser;
  if (done) done(std::move(path));
}

}  // namespace

void chooseModelFile(GtkWindow* parent, Done done) {
  auto* chooser = new OpenChooser();
  chooser->done = std::move(done);
  chooser->native = gtk_file_chooser_native_new(
      _("Choose a Model File"), parent, GTK_FILE_CHOOSER_ACTION_OPEN, _("_Use"), _("_Cancel"));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser->native), TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, _("GGUF models"));
  gtk_file_filter_add_suffix(filter, "gguf");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser->native), filter);
  gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser->native), filter);
  g_object_unref(filter);
  g_signal_connect(chooser->native, "response", G_CALLBACK(onResponse), chooser);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser->native));
}

}  // namespace quorvel::app
