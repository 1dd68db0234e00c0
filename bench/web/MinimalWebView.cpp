// The start-up floor: the least a WebKitGTK program does to show a page from a
// file and notice that it rendered into #root. Usage: minimal_webview PAGE OUT
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <string>

namespace {

std::string out;
WebKitWebView* web = nullptr;

void probe(int attempts);

void onProbe(GObject* source, GAsyncResult* result, gpointer data) {
  int attempts = GPOINTER_TO_INT(data);
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  bool mounted = value && jsc_value_is_number(value) && jsc_value_to_int32(value) > 0;
  if (value) g_object_unref(value);
  if (mounted) {
    if (FILE* f = fopen(out.c_str(), "w")) {
      fputs("mounted\n", f);
      fclose(f);
    }
    return;
  }
  if (attempts > 1)
    g_timeout_add(
        500,
        [](gpointer n) {
          probe(GPOINTER_TO_INT(n));
          return G_SOURCE_REMOVE;
        },
        GINT_TO_POINTER(attempts - 1));
}

void probe(int attempts) {
  webkit_web_view_evaluate_javascript(
      web, "document.getElementById('root')?.childElementCount ?? 0", -1, nullptr, nullptr, nullptr,
      onProbe, GINT_TO_POINTER(attempts));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  out = argv[2];
  gtk_init();
  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 860);
  web = WEBKIT_WEB_VIEW(webkit_web_view_new());
  // Module scripts from file:// need this; the page is the same as the app's.
  webkit_settings_set_allow_file_access_from_file_urls(webkit_web_view_get_settings(web), TRUE);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(web));
  g_signal_connect(web, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) probe(40);
                   }),
                   nullptr);
  char* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  webkit_web_view_load_uri(web, uri);
  g_free(uri);
  gtk_window_present(GTK_WINDOW(window));
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
