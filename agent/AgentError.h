// The errors the agent server answers with itself, as opposed to answers that
// come from the page. Each kind has one fixed English text, except `failed`,
// which carries the page's own error description.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::agent {

inline constexpr const char* kInvalidLineMessage =
    "Each line is a JSON object: {\"method\": \"status\", \"params\": []}.";
inline constexpr const char* kInvalidParamsMessage = "`params` must be a JSON array.";
// The limits' texts name the limits (kMaxJsonDepth, kMaxLineBytes).
inline constexpr const char* kTooDeepMessage =
    "A request line may nest JSON at most 512 levels deep.";
inline constexpr const char* kTooLongMessage =
    "A request line may be at most 16777216 bytes long (16 MiB).";
inline constexpr const char* kNoWindowMessage = "Quorvel has no window open.";
inline constexpr const char* kStillStartingMessage = "Quorvel is still starting.";
inline constexpr const char* kDeniedMessage =
    "The person didn't let agents read Messages this time. They can allow it the next time "
    "you ask.";

class AgentError : public std::runtime_error {
 public:
  enum class Kind { invalid, notReady, denied, failed };

  AgentError(Kind kind, std::string message);

  static AgentError invalidLine() { return {Kind::invalid, kInvalidLineMessage}; }
  static AgentError invalidParams() { return {Kind::invalid, kInvalidParamsMessage}; }
  static AgentError tooDeep() { return {Kind::invalid, kTooDeepMessage}; }
  static AgentError tooLong() { return {Kind::invalid, kTooLongMessage}; }
  static AgentError noWindow() { return {Kind::notReady, kNoWindowMessage}; }
  static AgentError stillStarting() { return {Kind::notReady, kStillStartingMessage}; }
  static AgentError denied() { return {Kind::denied, kDeniedMessage}; }
  static AgentError failed(std::string pageError) { return {Kind::failed, std::move(pageError)}; }

  Kind kind() const { return kind_; }
  // The wire code: "invalid", "not_ready", "denied" or "failed".
  std::string_view code() const;
  // The response line (without its line feed):
  // {"ok":false,"error":{"code":...,"message":...}}, "ok" first, or empty when the message
  // cannot be written as JSON (it is not UTF-8).
  std::string line() const;

 private:
  Kind kind_;
};

}  // namespace quorvel::agent
