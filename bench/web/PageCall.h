// Benchmarks' way into a page: run an async function body in the web view and
// wait, on the main loop, for its string result (none on a script error).
#pragma once

#include <webkit/webkit.h>

#include <cstdio>
#include <optional>
#include <string>

namespace quorvel::bench {

inline std::optional<std::string> callPage(WebKitWebView* web, const std::string& body) {
  struct Wait {
    bool done = false;
    std::optional<std::string> result;
  } wait;
  webkit_web_view_call_async_javascript_function(
      web, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            res, &error);
        if (v && jsc_value_is_string(v)) {
          char* s = jsc_value_to_string(v);
          w->result = s;
          g_free(s);
        }
        if (error) {
          std::fprintf(stderr, "page call failed: %s\n", error->message);
          g_error_free(error);
        }
        if (v) g_object_unref(v);
        w->done = true;
      },
      &wait);
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  return wait.result;
}

}  // namespace quorvel::bench
