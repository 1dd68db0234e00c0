#include "agent/AgentError.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace quorvel::agent {

AgentError::AgentError(Kind kind, std::string message)
    : std::runtime_error(std::move(message)), kind_(kind) {}

std::string_view AgentError::code() const {
  static constexpr std::pair<Kind, std::string_view> codes[] = {
      {Kind::invalid, "invalid"},
      {Kind::notReady, "not_ready"},
      {Kind::denied, "denied"},
      {Kind::failed, "failed"},
  };
  for (const auto& [kind, code] : codes)
    if (kind == kind_) return code;
  return "failed";
}

std::string AgentError::line() const {
  // "ok" first: a client can tell an error from the first bytes, without
  // reading a whole answer.
  nlohmann::ordered_json error = nlohmann::ordered_json::object();
  error["code"] = std::string(code());
  error["message"] = std::string(what());
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["ok"] = false;
  object["error"] = std::move(error);
  try {
    return object.dump();
  } catch (const nlohmann::ordered_json::exception&) {
    // A page error text that is not UTF-8 has no JSON form.
    return {};
  }
}

}  // namespace quorvel::agent
