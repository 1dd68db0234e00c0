// Feeds arbitrary bytes through the line buffer and the request parser, as a
// client could send them: cut into reads at the input's own whims, every line
// parsed, every answer written as JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/AgentProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::agent;
  if (size == 0) return 0;
  // The first byte chooses the read size, so splits vary too.
  const std::size_t step = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  LineBuffer lines(4096);
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    lines.append(bytes.substr(at, step));
    while (auto line = lines.next()) {
      try {
        AgentRequest request = parseRequestLine(*line);
        if (request.method.empty()) __builtin_trap();
        // What the page script does with params: it must be an object with p.
        auto wrapped = nlohmann::json::parse(request.params);
        if (!wrapped.is_object() || wrapped.size() != 1 || !wrapped.contains("p")) __builtin_trap();
      } catch (const AgentError& error) {
        if (error.kind() != AgentError::Kind::invalid) __builtin_trap();
        if (error.line().empty()) __builtin_trap();
      }
    }
    if (lines.overLong()) break;
  }
  return 0;
}
