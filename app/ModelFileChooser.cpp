/*
 * Shows a native open dialog for a model file and passes the chosen path to a callback. Each call
 * keeps its dialog and callback in one heap record, which travels as the signal's data until the
 * response handler frees it.
 */
#include "app/ModelFileChooser.h"

#include <glib/gi18n.h>

#include "core/GObjectRef.h"
#include "web/GtkDialogs.h"

namespace quorvel::app {
namespace {

using Done = std::function<void(std::optional<std::string>)>;

// One open chooser; answers once.
struct OpenChooser {
  core::GObjectRef<GtkFileChooserNative> native;
  Done done;
};

void onResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* chooser = static_cast<OpenChooser*>(data);
  std::optional<std::string> path;
  // Any response other than accept leaves path empty, which is how done learns of a cancel.
  if (response == GTK_RESPONSE_ACCEPT) path = web::chosenLocalPath(GTK_FILE_CHOOSER(dialog));
  Done done = std::move(chooser->done);
  // Disconnected first, so that nothing emitted during the destroy can reach a record about to be
  // deleted.
  g_signal_handlers_disconnect_by_data(chooser->native.get(), chooser);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser->native.get()));
  delete chooser;
  // Called last, when the record is gone, so done may open another chooser.
  if (done) done(std::move(path));
}

}  // namespace

void chooseModelFile(GtkWindow* parent, Done done) {
  auto* chooser = new OpenChooser();
  chooser->done = std::move(done);
  // The record has to hold the dialog: GTK does not keep a native dialog alive by itself.
  chooser->native.reset(gtk_file_chooser_native_new(
      _("Choose a Model File"), parent, GTK_FILE_CHOOSER_ACTION_OPEN, _("_Use"), _("_Cancel")));
  GtkFileChooserNative* native = chooser->native.get();
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  g_autoptr(GtkFileFilter) filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, _("GGUF models"));
  gtk_file_filter_add_suffix(filter, "gguf");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter);
  gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(native), filter);
  g_signal_connect(native, "response", G_CALLBACK(onResponse), chooser);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace quorvel::app
