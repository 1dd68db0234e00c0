// What the page benchmarks share: a window with the real page (the bundle's
// dist) in a web view made as the application makes it, the main loop turned
// while they wait, and the page's agent methods called as the socket calls
// them.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/web/PageCall.h"
#include "web/MacWebView.h"

namespace quorvel::bench {

// Turns the main loop for `ms` milliseconds.
inline void pump(int ms) {
  const gint64 until = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
}

struct PageWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
};

// A window of `width` x `height`, titled `title` where one is given, showing
// the page through a web view made with `options`; returns once the page
// answers agents (it installs window.quorvel when its storage is open), and
// ends the program when it does not within half a minute.
inline PageWindow openPage(const web::WebViewOptions& options, int width, int height,
                           const char* title = nullptr) {
  PageWindow page;
  page.web = web::makeWebView(options);
  page.window = gtk_window_new();
  if (title) gtk_window_set_title(GTK_WINDOW(page.window), title);
  gtk_window_set_default_size(GTK_WINDOW(page.window), width, height);
  gtk_window_set_child(GTK_WINDOW(page.window), GTK_WIDGET(page.web));
  gtk_window_present(GTK_WINDOW(page.window));
  for (int i = 0; i < 600; ++i) {
    if (callPage(page.web, "return String(typeof window.quorvel?.call === 'function');") == "true")
      return page;
    pump(50);
  }
  std::fprintf(stderr, "the page did not start\n");
  std::exit(1);
}

// One agent method of the page, as the socket would call it; ends the
// program when the page answers nothing usable.
inline nlohmann::json agentCall(WebKitWebView* web, const std::string& method,
                                const nlohmann::json& params) {
  const std::string body = "return JSON.stringify(await window.quorvel.call(" +
                           nlohmann::json(method).dump() + ", " + params.dump() + "));";
  nlohmann::json value = nlohmann::json::parse(callPage(web, body).value_or("null"), nullptr, false);
  if (value.is_discarded() || value.is_null()) {
    std::fprintf(stderr, "the page answered nothing usable to %s\n", method.c_str());
    std::exit(1);
  }
  return value;
}

}  // namespace quorvel::bench
