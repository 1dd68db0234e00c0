/*
 * Turns a level and three text views into one GLib structured log record.
 */
#include "core/Log.h"

#include <glib.h>

#include <string>

namespace quorvel::core {

void logMessage(LogLevel level, std::string_view subsystem, std::string_view category,
                std::string_view text) {
  // Info stands for a level value outside the enumerators.
  GLogLevelFlags flags = G_LOG_LEVEL_INFO;
  switch (level) {
    case LogLevel::debug: flags = G_LOG_LEVEL_DEBUG; break;
    case LogLevel::info: flags = G_LOG_LEVEL_INFO; break;
    case LogLevel::warning: flags = G_LOG_LEVEL_WARNING; break;
    // G_LOG_LEVEL_ERROR aborts the process; CRITICAL is the loudest that returns.
    case LogLevel::error: flags = G_LOG_LEVEL_CRITICAL; break;
  }
  // A view need not end in NUL, but a field length of -1 makes GLib read up to one. The copies
  // supply it and must outlive the call below.
  const std::string domain(subsystem), cat(category), message(text);
  const GLogField fields[] = {
      {"GLIB_DOMAIN", domain.c_str(), -1},
      {"CATEGORY", cat.c_str(), -1},
      {"MESSAGE", message.c_str(), -1},
  };
  g_log_structured_array(flags, fields, G_N_ELEMENTS(fields));
}

}  // namespace quorvel::core
