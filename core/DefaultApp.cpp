/*
 * Asks GIO to open a URI without waiting; the callback only finishes the call and frees the error,
 * if any.
 */
#include "core/DefaultApp.h"

#include <gio/gio.h>

namespace quorvel::core {

void openInDefaultApp(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) g_clear_error(&error);
      },
      nullptr);
}

}  // namespace quorvel::core
