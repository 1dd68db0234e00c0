/*
 * Looks up the current web view on each call and runs an event script in it.
 */
#include "web/WebEvents.h"

#include <gtk/gtk.h>

#include "web/MacWebView.h"
#include "web/PageScripts.h"

namespace quorvel::web {

void sendCommand(std::string_view word) {
  WebViewRef web = currentWebView();
  if (!web) return;
  // Built first, so a rejected word leaves the window alone.
  auto script = commandEventScript(word);
  if (!script) return;
  // A view outside any window still gets the script.
  if (GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(web.get())); root && GTK_IS_WINDOW(root))
    gtk_window_present(GTK_WINDOW(root));
  evaluateIgnoringResult(web.get(), *script);
}

void sendActive() {
  WebViewRef web = currentWebView();
  if (web) evaluateIgnoringResult(web.get(), kActiveEventScript);
}

}  // namespace quorvel::web
