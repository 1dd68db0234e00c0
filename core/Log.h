// Logging to the system log: GLib structured logging (journald where present).
// The subsystem is the GLib log domain, the category a CATEGORY field. Never
// pass secrets here.
#pragma once

#include <string_view>

namespace quorvel::core {

enum class LogLevel { debug, info, warning, error };

void logMessage(LogLevel level, std::string_view subsystem, std::string_view category,
                std::string_view text);

// The shell's own subsystem.
inline void logShell(LogLevel level, std::string_view category, std::string_view text) {
  logMessage(level, "com.ostrevo.quorvel", category, text);
}

}  // namespace quorvel::core
