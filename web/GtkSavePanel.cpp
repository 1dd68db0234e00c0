/*
 * Shows the two dialogs of a save: a native file chooser that yields a path, and a message dialog
 * that asks whether to replace a file. choose keeps its state in a heap-allocated OpenPanel that
 * frees itself; the chooser's response and the parent window's "destroy" both end in finish.
 * confirmReplace needs no such state, because answerOnce ties its callback to the dialog.
 */
#include "web/GtkSavePanel.h"

#include <glib/gi18n.h>
#include <gtk/gtk.h>

#include "core/GObjectRef.h"
#include "web/GtkDialogs.h"

namespace quorvel::web {
namespace {

using Done = std::function<void(std::optional<std::string> path)>;

// One open panel. Answers once: on the panel's response, or when the window
// it is modal on goes away first (the panel then goes with it).
struct OpenPanel {
  // GTK does not keep a native dialog alive as it does a toplevel window, so this reference must
  // last as long as the panel is shown.
  core::GObjectRef<GtkFileChooserNative> native;
  // Registered as a weak pointer by its address, so an OpenPanel must not be copied or moved once
  // choose has set it.
  GtkWindow* parent = nullptr;
  gulong parentGone = 0;
  Done done;

  // Unhooks both signals, destroys the chooser, frees the panel and only then calls back. No
  // member may be used after the delete, which is why the callback is moved to a local first; path
  // is a parameter and stays valid. The caller may open another panel from the callback.
  void finish(std::optional<std::string> path) {
    // Null when the panel has no parent or the weak pointer has been cleared; there is then no
    // handler left to disconnect.
    if (parent) {
      g_signal_handler_disconnect(parent, parentGone);
      g_object_remove_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
      parent = nullptr;
    }
    Done call = std::move(done);
    done = nullptr;
    // Disconnected before the destroy, so no response can come back into a panel that is ending.
    g_signal_handlers_disconnect_by_data(native.get(), this);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native.get()));
    delete this;
    if (call) call(std::move(path));
  }
};

void onResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* panel = static_cast<OpenPanel*>(data);
  std::optional<std::string> path;
  // Keeps three outcomes apart: nullopt for a cancelled panel, an empty string for an accepted
  // place without a local path, and otherwise the path.
  if (response == GTK_RESPONSE_ACCEPT)
    path = chosenLocalPath(GTK_FILE_CHOOSER(dialog)).value_or(std::string());
  panel->finish(std::move(path));
}

void onParentGone(GtkWidget*, gpointer data) {
  static_cast<OpenPanel*>(data)->finish(std::nullopt);
}

// Null for a null view and also for a view that is not inside a window; the dialogs then open
// without a parent.
GtkWindow* windowOf(void* view) {
  if (!view) return nullptr;
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
  return root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

}  // namespace

void GtkSavePanel::choose(void* view, const SaveKind& kind, const std::string& fileName,
                          Done done) {
  GtkWindow* parent = windowOf(view);

  auto* panel = new OpenPanel();
  panel->done = std::move(done);
  // The two null labels leave the wording of the accept and cancel buttons to GTK.
  panel->native.reset(gtk_file_chooser_native_new(_("Save"), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                  nullptr, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(panel->native.get());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel->native.get()), TRUE);

  g_autoptr(GtkFileFilter) filter = gtk_file_filter_new();
  // typeName is looked up as a translation key, so it must be the untranslated text.
  gtk_file_filter_set_name(filter, _(kind.typeName));
  gtk_file_filter_add_mime_type(filter, kind.mimeType);
  gtk_file_filter_add_suffix(filter, kind.extension);
  gtk_file_chooser_add_filter(chooser, filter);
  // Adding a filter only offers it; this makes it the selected one.
  gtk_file_chooser_set_filter(chooser, filter);

  gtk_file_chooser_set_create_folders(chooser, TRUE);
  if (!options_.initialFolder.empty()) {
    g_autoptr(GFile) folder = g_file_new_for_path(options_.initialFolder.c_str());
    // The error is not asked for: if the folder can't be set, the panel still opens, in a folder
    // of GTK's choosing.
    gtk_file_chooser_set_current_folder(chooser, folder, nullptr);
  }
  gtk_file_chooser_set_current_name(chooser, fileName.c_str());

  if (parent) {
    panel->parent = parent;
    g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&panel->parent));
    panel->parentGone = g_signal_connect(parent, "destroy", G_CALLBACK(onParentGone), panel);
  }
  g_signal_connect(panel->native.get(), "response", G_CALLBACK(onResponse), panel);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel->native.get()));
}

void GtkSavePanel::confirmReplace(void* view, const std::string& path,
                                  std::function<void(bool replace)> done) {
  GtkWindow* parent = windowOf(view);
  g_autofree char* name = g_path_get_basename(path.c_str());
  g_autofree char* folder = g_path_get_dirname(path.c_str());
  // File names are bytes in any encoding, while labels need UTF-8, hence the display forms. For
  // "/home/u/a.png" the question names "a.png" and the text below it "u".
  g_autofree char* folderName = g_filename_display_basename(folder);
  g_autofree char* displayName = g_filename_display_name(name);
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, _("“%s” already exists. Do you want to replace it?"),
      displayName);
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), _("Saving replaces the file of that name in “%s” with this one."),
      folderName);
  gtk_dialog_add_button(GTK_DIALOG(dialog), _("_Cancel"), GTK_RESPONSE_CANCEL);
  GtkWidget* replace =
      gtk_dialog_add_button(GTK_DIALOG(dialog), _("_Replace"), GTK_RESPONSE_ACCEPT);
  gtk_widget_add_css_class(replace, "destructive-action");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // Return, and a press of the focused button, keep the file unless Replace is chosen.
  gtk_window_set_focus(GTK_WINDOW(dialog),
                       gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
  gtk_window_set_title(GTK_WINDOW(dialog), _("Replace"));
  // Kept unless Replace is the answer: a dialog destroyed with its parent keeps it too.
  answerOnce(GTK_DIALOG(dialog), [done = std::move(done)](int response) {
    if (done) done(response == GTK_RESPONSE_ACCEPT);
  });
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace quorvel::web
