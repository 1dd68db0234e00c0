// What the llama-server supervisor tells the system log: structured GLib log
// records in the domain com.ostrevo.models with the category llama-server,
// so that a person can follow which servers were started, reused and stopped.
// Safe from any thread.
#pragma once

#include <string>

namespace ostrevo::models {

enum class ServerEventLevel { info, warning };

void logServerEvent(ServerEventLevel level, const std::string& text);

// printf-style text for an event, cut at 255 bytes.
std::string formatServerEvent(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ostrevo::models
