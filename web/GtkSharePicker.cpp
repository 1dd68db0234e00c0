/*
 * Pops up a menu of three share actions over the web view and reports once whether one was picked.
 * show builds the popover and stores a Picker on it; a click, the popover's "closed" and the
 * view's "destroy" all go through Picker::answer, which passes on only the first. Detaching the
 * popover from the view releases both it and its Picker. The GtkShareSheet handed to the caller
 * merely watches the popover and can close it.
 */
#include "web/GtkSharePicker.h"

#include <glib/gi18n.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "core/Log.h"

namespace quorvel::web {
namespace {

constexpr int kAnchorFromRight = 40;
constexpr int kAnchorFromBottom = 30;

// Stored on the buttons as integers. copyLink is 0, which as object data equals a null pointer,
// and so still reads back as copyLink.
enum class Service { copyLink, email, openInBrowser };

// One popover's state, owned by the popover (freed with it).
struct Picker {
  std::string url;
  std::function<void(bool chosen)> chosen;
  // When empty, launchDefault opens the address instead.
  std::function<void(const std::string& uri)> launch;
  GtkWidget* popover = nullptr;
  // Null once the popover is detached, which marks the Picker as finished.
  GtkWidget* anchor = nullptr;
  gulong anchorGone = 0;

  // Clears chosen before calling it, so a callback that closes the sheet, and thereby leads to
  // onClosed, causes no second answer.
  void answer(bool picked) {
    auto call = std::move(chosen);
    chosen = nullptr;
    if (call) call(picked);
  }
};

// Takes no Picker, since the popover may be long gone when the launch finishes. The sheet has been
// answered by then, so a failure is only logged.
void onLaunched(GObject*, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error))
    core::logShell(core::LogLevel::warning, "share",
                   std::string("can't open the share: ") + (error ? error->message : "?"));
}

void launchDefault(GtkWidget* anchor, const std::string& uri) {
  g_autoptr(GdkAppLaunchContext) context =
      gdk_display_get_app_launch_context(gtk_widget_get_display(anchor));
  g_app_info_launch_default_for_uri_async(uri.c_str(), G_APP_LAUNCH_CONTEXT(context), nullptr,
                                          onLaunched, nullptr);
}

// Needs a live anchor: the clipboard and the display both come from it. Copying never goes through
// launch; the other two actions do.
void perform(Picker& picker, Service service) {
  switch (service) {
    case Service::copyLink:
      gdk_clipboard_set_text(gtk_widget_get_clipboard(picker.anchor), picker.url.c_str());
      return;
    case Service::email:
    case Service::openInBrowser: {
      const std::string uri = service == Service::email ? mailtoUri(picker.url) : picker.url;
      if (picker.launch)
        picker.launch(uri);
      else
        launchDefault(picker.anchor, uri);
      return;
    }
  }
}

// Detaches the popover from the view; the last reference (the view's) goes
// with it, and the Picker with the popover.
void detach(Picker* picker) {
  // Runs its body once: clearing anchor turns a later call into a no-op, as when the view is
  // destroyed between "closed" and the idle callback. Unparenting comes last because it may free
  // the Picker.
  if (picker->anchor) {
    g_signal_handler_disconnect(picker->anchor, picker->anchorGone);
    picker->anchor = nullptr;
    gtk_widget_unparent(picker->popover);
  }
}

gboolean detachLater(gpointer data) {
  // This reference keeps the popover, and with it the Picker, alive until the idle callback has
  // run, even if the view has let go of it meanwhile. It is released on return.
  g_autoptr(GtkWidget) popover = static_cast<GtkWidget*>(data);  // the reference onClosed took
  auto* picker = static_cast<Picker*>(g_object_get_data(G_OBJECT(popover), "quorvel-picker"));
  if (picker) detach(picker);
  return G_SOURCE_REMOVE;
}

// Also runs after a pick; the answer is then already given and the false goes nowhere.
void onClosed(GtkPopover* popover, gpointer data) {
  auto* picker = static_cast<Picker*>(data);
  picker->answer(false);
  // Not from inside the popover's own signal.
  g_idle_add(detachLater, g_object_ref(popover));
}

// Detaches at once, because the signal being handled is the view's and not the popover's, and the
// popover must be unparented before its parent is finalised.
void onAnchorGone(GtkWidget*, gpointer data) {
  auto* picker = static_cast<Picker*>(data);
  picker->answer(false);
  detach(picker);
}

void onButton(GtkButton* button, gpointer data) {
  auto* picker = static_cast<Picker*>(data);
  const auto service =
      static_cast<Service>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "quorvel-service")));
  // Read before answer empties chosen. A second click while the popover is still closing finds it
  // empty and performs nothing.
  const bool first = static_cast<bool>(picker->chosen);
  picker->answer(true);
  if (first && picker->anchor) perform(*picker, service);
  // Closing emits "closed", so the detaching after a pick is left to onClosed.
  gtk_popover_popdown(GTK_POPOVER(picker->popover));
}

class GtkShareSheet : public ShareSheet {
 public:
  explicit GtkShareSheet(GtkWidget* popover) : popover_(popover) {
    // GObject sets popover_ to null when the popover goes, which makes a later close a no-op. The
    // member's address is registered, so the sheet must stay where it was created.
    g_object_add_weak_pointer(G_OBJECT(popover_), reinterpret_cast<gpointer*>(&popover_));
  }
  // Leaves an open popover open. Without the removal GObject would later write null into the freed
  // sheet.
  ~GtkShareSheet() override {
    if (popover_)
      g_object_remove_weak_pointer(G_OBJECT(popover_), reinterpret_cast<gpointer*>(&popover_));
  }
  // Leads to onClosed, which answers false if nothing was picked before.
  void close() override {
    if (popover_) gtk_popover_popdown(GTK_POPOVER(popover_));
  }

 private:
  GtkWidget* popover_;
};

}  // namespace

std::unique_ptr<ShareSheet> GtkSharePicker::show(void* view, const std::string& url,
                                                 std::function<void(bool chosen)> chosen) {
  // Without a view there is nothing to attach to: the result is null and chosen is not called.
  if (!view) return nullptr;
  GtkWidget* anchor = GTK_WIDGET(view);

  auto* picker = new Picker();
  picker->url = url;
  picker->chosen = std::move(chosen);
  picker->launch = options_.launch;
  picker->anchor = anchor;
  picker->popover = gtk_popover_new();
  g_object_set_data_full(G_OBJECT(picker->popover), "quorvel-picker", picker,
                         [](gpointer p) { delete static_cast<Picker*>(p); });

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  const std::pair<const char*, Service> services[] = {
      {kCopyLink, Service::copyLink},
      {kEmail, Service::email},
      {kOpenInBrowser, Service::openInBrowser},
  };
  for (const auto& [label, service] : services) {
    GtkWidget* button = gtk_button_new_with_label(_(label));
    gtk_widget_add_css_class(button, "flat");
    g_object_set_data(G_OBJECT(button), "quorvel-service",
                      GINT_TO_POINTER(static_cast<int>(service)));
    g_signal_connect(button, "clicked", G_CALLBACK(onButton), picker);
    gtk_box_append(GTK_BOX(box), button);
  }
  gtk_popover_set_child(GTK_POPOVER(picker->popover), box);

  // The view takes over the popover's floating reference and is its sole owner from here on. A
  // popover attached this way is not removed by an ordinary container, hence detach.
  gtk_widget_set_parent(picker->popover, anchor);
  // In a view of 1000 by 700 the popover points at (960, 670); in one narrower than 40 the x is
  // held at 0.
  const GdkRectangle spot{std::max(0, gtk_widget_get_width(anchor) - kAnchorFromRight),
                          std::max(0, gtk_widget_get_height(anchor) - kAnchorFromBottom), 1, 1};
  gtk_popover_set_pointing_to(GTK_POPOVER(picker->popover), &spot);
  gtk_popover_set_position(GTK_POPOVER(picker->popover), GTK_POS_TOP);
  g_signal_connect(picker->popover, "closed", G_CALLBACK(onClosed), picker);
  picker->anchorGone = g_signal_connect(anchor, "destroy", G_CALLBACK(onAnchorGone), picker);

  auto sheet = std::make_unique<GtkShareSheet>(picker->popover);
  gtk_popover_popup(GTK_POPOVER(picker->popover));
  return sheet;
}

}  // namespace quorvel::web
