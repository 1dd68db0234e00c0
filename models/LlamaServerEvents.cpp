/*
 * Writes supervisor events as structured GLib records and formats their text in a fixed stack
 * buffer.
 */
#include "models/LlamaServerEvents.h"

#include <glib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace ostrevo::models {

namespace {

constexpr const char* kSubsystem = "com.ostrevo.models";
constexpr const char* kCategory = "llama-server";

}  // namespace

void logServerEvent(ServerEventLevel level, const std::string& text) {
  // A length of -1 marks a null-terminated string, so text is logged up to its first null byte.
  const GLogField fields[] = {
      {"GLIB_DOMAIN", kSubsystem, -1},
      {"CATEGORY", kCategory, -1},
      {"MESSAGE", text.c_str(), -1},
  };
  g_log_structured_array(level == ServerEventLevel::info ? G_LOG_LEVEL_INFO : G_LOG_LEVEL_WARNING,
                         fields, G_N_ELEMENTS(fields));
}

std::string formatServerEvent(const char* pattern, ...) {
  char buffer[256];
  va_list args;
  va_start(args, pattern);
  const int n = std::vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  // vsnprintf returns the untruncated length: 300 becomes 255 here. Negative results must be
  // caught before the conversion to size_t.
  return n < 0 ? std::string() : std::string(buffer, std::min<size_t>(n, sizeof buffer - 1));
}

}  // namespace ostrevo::models
