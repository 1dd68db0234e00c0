#include "web/GtkSavePanel.h"

#include <glib/gi18n.h>
#include <gtk/gtk.h>

namespace quorvel::web {
namespace {

using Done = std::function<void(std::optional<std::string> path)>;

// One open panel. Answers once: on the panel's response, or when the window
// it is modal on goes away first (the panel then goes with it).
struct OpenPanel {
  GtkFileChooserNative* native = nullptr;
  GtkWindow* parent = nullptr;
  gulong parentGone = 0;
  Done done;

  void finish(std::optional<std::string> path) {
    if (parent) {
      g_signal_handler_disconnect(parent, parentGone);
      g_object_remove_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
      parent = nullptr;
    }
    Done call = std::move(done);
    done = nullptr;
    g_signal_handlers_disconnect_by_data(native, this);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
    g_object_unref(native);
    delete this;
    if (call) call(std::move(path));
  }
};

void onResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* panel = static_cast<OpenPanel*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* local = file ? g_file_get_path(file) : nullptr;
    path = local ? std::string(local) : std::string();
    g_free(local);
    if (file) g_object_unref(file);
  }
  panel->finish(std::move(path));
}

void onParentGone(GtkWidget*, gpointer data) {
  static_cast<OpenPanel*>(data)->finish(std::nullopt);
}

}  // namespace

void GtkSavePanel::choose(void* view, const SaveKind& kind, const std::string& fileName,
                          Done done) {
  GtkWindow* parent = nullptr;
  if (view) {
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
    if (root && GTK_IS_WINDOW(root)) parent = GTK_WINDOW(root);
  }

  auto* panel = new OpenPanel();
  panel->done = std::move(done);
  panel->native = gtk_file_chooser_native_new(_("Save"), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                              nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(panel->native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel->native), TRUE);

  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, _(kind.typeName));
  gtk_file_filter_add_mime_type(filter, kind.mimeType);
  gtk_file_filter_add_suffix(filter, kind.extension);
  gtk_file_chooser_add_filter(chooser, filter);
  gtk_file_chooser_set_filter(chooser, filter);
  g_object_unref(filter);

  gtk_file_chooser_set_create_folders(chooser, TRUE);
  if (!options_.initialFolder.empty()) {
    GFile* folder = g_file_new_for_path(options_.initialFolder.c_str());
    gtk_file_chooser_set_current_folder(chooser, folder, nullptr);
    g_object_unref(folder);
  }
  gtk_file_chooser_set_current_name(chooser, fileName.c_str());

  if (parent) {
    panel->parent = parent;
    g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&panel->parent));
    panel->parentGone = g_signal_connect(parent, "destroy", G_CALLBACK(onParentGone), panel);
  }
  g_signal_connect(panel->native, "response", G_CALLBACK(onResponse), panel);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel->native));
}

}  // namespace quorvel::web
