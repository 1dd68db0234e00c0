/*
 * Drives a single update window through its stages, from checking or an offer to download, install
 * or an error. A stage begins with show(), which resets the shared widgets, and then turns on the
 * parts and buttons it needs; the buttons' actions lead to the next stage. The state is deleted
 * when the GTK window is destroyed, so callbacks given to launch::Updates hold a weak pointer and
 * test it before touching anything. The release stays in item from the offer to the install.
 */
#include "app/UpdateWindow.h"

#include <glib/gi18n.h>

#include <memory>

#include "core/Translations.h"

namespace quorvel::app {
namespace {

// Each value must convert to std::string, so a number has to be turned into text by the caller.
// The first value fills %1, the second %2.
template <class... Values>
std::string format(const char* pattern, const Values&... values) {
  return core::formatText(pattern, {std::string(values)...});
}

// Created by showUpdateWindow and deleted by the window's destroy handler. The widget pointers are
// borrowed from the window's tree and are valid only as long as it is.
struct UpdateWindow {
  GtkWindow* window = nullptr;
  GtkWidget* heading = nullptr;
  GtkWidget* body = nullptr;
  GtkWidget* notes = nullptr;
  GtkWidget* link = nullptr;
  GtkWidget* progress = nullptr;
  GtkWidget* buttons = nullptr;
  // Borrowed: the caller's object has to outlive the window.
  launch::Updates* updates = nullptr;
  // Empty until a release is offered or found. showOffer, download, install and openDownloadPage
  // dereference it unchecked, so it must be set before any of them runs.
  std::optional<launch::UpdateItem> item;
  RestartInto restart;
  // Cleared when the window closes, so late callbacks find nothing to update.
  std::shared_ptr<UpdateWindow*> alive;
};

// Returns a reference, so callers both read and assign the one pointer; null means no window is
// open.
UpdateWindow*& current() {
  static UpdateWindow* open = nullptr;
  return open;
}

// Often runs inside a button's own click, when a stage's action calls show(). The clicked button
// is then among those removed; GObject keeps it alive until the signal emission ends.
void clearButtons(UpdateWindow& w) {
  while (GtkWidget* child = gtk_widget_get_first_child(w.buttons))
    gtk_box_remove(GTK_BOX(w.buttons), child);
}

GtkWidget* addButton(UpdateWindow& w, const char* label, bool suggested,
                     void (*action)(UpdateWindow&)) {
  GtkWidget* button = gtk_button_new_with_mnemonic(label);
  if (suggested) gtk_widget_add_css_class(button, "suggested-action");
  // The signal's single data argument already carries the window state, so the action travels on
  // the button itself.
  g_object_set_data(G_OBJECT(button), "quorvel-action", reinterpret_cast<gpointer>(action));
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer data) {
                     auto act = reinterpret_cast<void (*)(UpdateWindow&)>(
                         g_object_get_data(G_OBJECT(b), "quorvel-action"));
                     act(*static_cast<UpdateWindow*>(data));
                   }),
                   &w);
  gtk_box_append(GTK_BOX(w.buttons), button);
  // The default widget is what Enter activates, so a stage should pass suggested for one button at
  // most.
  if (suggested) gtk_window_set_default_widget(w.window, button);
  return button;
}

// Destroying the window can delete w before this returns; callers must not use w afterwards.
void close(UpdateWindow& w) { gtk_window_destroy(w.window); }

// The title names the stage too, so the window list (and a test) can tell them apart.
void show(UpdateWindow& w, const char* title, const std::string& heading, const std::string& body) {
  gtk_window_set_title(w.window, title);
  gtk_label_set_text(GTK_LABEL(w.heading), heading.c_str());
  gtk_label_set_text(GTK_LABEL(w.body), body.c_str());
  // A hidden child takes no box spacing, so a stage without body text leaves no gap.
  gtk_widget_set_visible(w.body, !body.empty());
  // Notes, link and progress start hidden in each stage; a stage that wants one shows it after
  // calling show(), not before.
  gtk_widget_set_visible(w.notes, FALSE);
  gtk_widget_set_visible(w.link, FALSE);
  gtk_widget_set_visible(w.progress, FALSE);
  clearButtons(w);
}

void showError(UpdateWindow& w, const std::string& error) {
  show(w, _("Update Failed"), _("Quorvel couldn’t update."), core::translated(error));
  GtkWidget* ok = addButton(w, _("_OK"), true, close);
  gtk_widget_grab_focus(ok);
}

// Declared ahead because the buttons of one stage name the function of the next.
void install(UpdateWindow& w);
void download(UpdateWindow& w);

void openDownloadPage(UpdateWindow& w) {
  // This refers to a string inside w.item, so it must be used before close() can delete the item.
  // The release notes link wins; the item's own url is used when that link is empty.
  const std::string& page =
      w.item->releaseNotesLink.empty() ? w.item->url : w.item->releaseNotesLink;
  g_app_info_launch_default_for_uri_async(page.c_str(), nullptr, nullptr, nullptr, nullptr);
  close(w);
}

void showOffer(UpdateWindow& w) {
  const launch::UpdateItem& item = *w.item;
  // Copied into a local that hides the function current() in this body.
  const std::string current = w.updates->inputs().currentVersion;
  // The same test picks the button below, so text and action agree: a bundle that can't be
  // replaced gets the download page, not a download.
  if (w.updates->canInstall()) {
    show(w, _("Update Available"), _("A new version of Quorvel is available."),
         format(_("Quorvel %1 is available; you have %2."), item.version, current));
  } else {
    show(w, _("Update Available"), _("A new version of Quorvel is available."),
         format(_("Quorvel %1 is available; you have %2. Quorvel is installed in a folder you "
                  "can’t change (%3), so it can’t update itself: get the new version from its "
                  "download page."),
                item.version, current, w.updates->inputs().bundleDir));
  }
  if (!item.notes.empty()) {
    // Set as plain text, so markup characters in the notes appear literally.
    gtk_label_set_text(GTK_LABEL(w.notes), item.notes.c_str());
    gtk_widget_set_visible(w.notes, TRUE);
  }
  if (!item.releaseNotesLink.empty()) {
    gtk_link_button_set_uri(GTK_LINK_BUTTON(w.link), item.releaseNotesLink.c_str());
    gtk_widget_set_visible(w.link, TRUE);
  }
  addButton(w, _("_Not Now"), false, close);
  GtkWidget* go = w.updates->canInstall()
                      ? addButton(w, _("_Download Update"), true, download)
                      : addButton(w, _("_Open Download Page"), true, openDownloadPage);
  gtk_widget_grab_focus(go);
}

// Leaves the window open; it closes when the download's completion callback receives the error
// "canceled".
void cancelDownload(UpdateWindow& w) { w.updates->cancelDownload(); }

void download(UpdateWindow& w) {
  show(w, _("Downloading Update"), format(_("Downloading Quorvel %1…"), w.item->version), "");
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w.progress), 0);
  gtk_widget_set_visible(w.progress, TRUE);
  gtk_widget_grab_focus(addButton(w, _("_Cancel"), false, cancelDownload));
  // Two tests guard the callbacks: lock() fails once the state is deleted, and the pointer inside
  // is null if the window was destroyed while someone still held the lock.
  std::weak_ptr<UpdateWindow*> alive = w.alive;
  w.updates->download(
      *w.item,
      [alive](double fraction) {
        if (auto p = alive.lock(); p && *p)
          gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR((*p)->progress), fraction);
      },
      [alive](std::optional<std::string> error) {
        auto p = alive.lock();
        if (!p || !*p) return;
        UpdateWindow& win = **p;
        // Cancelling is the user's choice, so this exact text closes the window quietly; any other
        // error is shown.
        if (error && *error == "canceled") return close(win);
        if (error) return showError(win, *error);
        // show() also removes the progress bar and the Cancel button of the download stage.
        show(win, _("Ready to Install"),
             format(_("Quorvel %1 is ready to install."), win.item->version),
             _("The download was verified. Quorvel will quit and start the new version."));
        addButton(win, _("_Later"), false, close);
        gtk_widget_grab_focus(addButton(win, _("_Install and Restart"), true, install));
      });
}

void install(UpdateWindow& w) {
  // No buttons are added, so this stage offers nothing to press until the callback reports back.
  show(w, _("Installing Update"), format(_("Installing Quorvel %1…"), w.item->version), "");
  std::weak_ptr<UpdateWindow*> alive = w.alive;
  w.updates->install(*w.item, [alive](std::optional<std::string> executable, std::string error) {
    auto p = alive.lock();
    if (!p || !*p) return;
    UpdateWindow& win = **p;
    if (!executable) return showError(win, error);
    // Copied out first, because close() can delete win together with its restart member. The
    // window is closed before the restart is requested.
    RestartInto restart = win.restart;
    close(win);
    if (restart) restart(*executable);
  });
}

}  // namespace

void showUpdateWindow(GtkWindow* parent, launch::Updates& updates,
                      std::optional<launch::UpdateItem> offered, RestartInto restart) {
  // An open window is brought forward as it stands; the offered release and restart of this call
  // are ignored.
  if (UpdateWindow* open = current()) {
    gtk_window_present(open->window);
    return;
  }
  auto* w = new UpdateWindow;
  current() = w;
  w->updates = &updates;
  w->restart = std::move(restart);
  // Must exist before any callback is registered, as each takes its weak pointer from it.
  w->alive = std::make_shared<UpdateWindow*>(w);
  w->window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(w->window, _("Software Update"));
  // Room for the largest stage from the start: a shown window keeps its size
  // when its content grows.
  gtk_window_set_default_size(w->window, 480, 300);
  if (parent) gtk_window_set_transient_for(w->window, parent);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_top(box, 20);
  gtk_widget_set_margin_bottom(box, 16);
  gtk_widget_set_margin_start(box, 20);
  gtk_widget_set_margin_end(box, 20);
  w->heading = gtk_label_new("");
  gtk_widget_add_css_class(w->heading, "title-3");
  gtk_label_set_xalign(GTK_LABEL(w->heading), 0);
  gtk_label_set_wrap(GTK_LABEL(w->heading), TRUE);
  w->body = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(w->body), 0);
  gtk_label_set_wrap(GTK_LABEL(w->body), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(w->body), 60);
  w->notes = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(w->notes), 0);
  gtk_label_set_wrap(GTK_LABEL(w->notes), TRUE);
  gtk_label_set_selectable(GTK_LABEL(w->notes), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(w->notes), 60);
  // show() keeps the link hidden until showOffer has given it the release's own address.
  w->link = gtk_link_button_new_with_label("https://invalid.invalid/", _("Release Notes"));
  gtk_widget_set_halign(w->link, GTK_ALIGN_START);
  w->progress = gtk_progress_bar_new();
  w->buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(w->buttons, GTK_ALIGN_END);
  gtk_widget_set_valign(w->buttons, GTK_ALIGN_END);
  // Taking the spare height and aligning to its end keeps the buttons at the bottom, whichever
  // widgets above are visible.
  gtk_widget_set_vexpand(w->buttons, TRUE);
  for (GtkWidget* child : {w->heading, w->body, w->notes, w->link, w->progress, w->buttons})
    gtk_box_append(GTK_BOX(box), child);
  gtk_window_set_child(w->window, box);
  // Sole owner of the state's deletion, however the window goes away. The shared pointer is
  // cleared first, since it is reached through win, and the state is freed last.
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* win = static_cast<UpdateWindow*>(data);
                     *win->alive = nullptr;
                     if (current() == win) current() = nullptr;
                     delete win;
                   }),
                   w);
  GtkEventController* keys = gtk_event_controller_key_new();
  g_signal_connect(keys, "key-pressed",
                   G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType,
                                  gpointer data) -> gboolean {
                     if (key != GDK_KEY_Escape) return FALSE;
                     auto* win = static_cast<UpdateWindow*>(data);
                     // Escape cancels at any stage, without first checking that a download is
                     // running.
                     win->updates->cancelDownload();
                     gtk_window_destroy(win->window);
                     return TRUE;
                   }),
                   w);
  // The window takes ownership of the controller, so nothing here releases it.
  gtk_widget_add_controller(GTK_WIDGET(w->window), keys);

  if (offered) {
    // Stored before showOffer, which reads the release from item.
    w->item = std::move(offered);
    showOffer(*w);
  } else {
    show(*w, _("Checking for Updates"), _("Checking for updates…"), "");
    std::weak_ptr<UpdateWindow*> alive = w->alive;
    updates.check([alive](launch::CheckResult result) {
      auto p = alive.lock();
      if (!p || !*p) return;
      UpdateWindow& win = **p;
      switch (result.kind) {
        case launch::CheckResult::Kind::upToDate:
          show(
              win, _("Quorvel Is Up to Date"), _(launch::kUpToDate),
              format(_("Quorvel %1 is the newest version."), win.updates->inputs().currentVersion));
          gtk_widget_grab_focus(addButton(win, "_OK", true, close));
          break;
        case launch::CheckResult::Kind::available:
          win.item = std::move(result.item);
          showOffer(win);
          break;
        case launch::CheckResult::Kind::failed:
          showError(win, result.error);
          break;
      }
    });
  }
  // Presented last, so the window first appears with its stage already filled in.
  gtk_window_present(w->window);
}

}  // namespace quorvel::app
