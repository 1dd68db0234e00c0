// Reply: the answer to one page request.
//
// Every message the page posts gets exactly one answer. A Reply carries the
// platform's reply callback; it is move-only, and answering consumes it. A
// Reply destroyed without an answer rejects the page's promise with
// kDroppedReply, so no promise is ever left hanging, whatever path a handler
// takes. Answer on the main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::core {

using Json = nlohmann::json;

inline constexpr const char* kDroppedReply = "Quorvel couldn’t answer this request.";

class Reply {
 public:
  // value: none resolves with no value (undefined in the page); a JSON null
  // resolves with null. error: present rejects with an Error carrying it.
  using Sink = std::function<void(std::optional<Json> value, std::optional<std::string> error)>;

  Reply() = default;  // an empty Reply answers nothing (for moved-from slots)
  explicit Reply(Sink sink);
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve();            // no value
  void resolve(Json value);  // a value, null included
  void reject(std::string message);

  // True while this Reply can still answer.
  bool pending() const { return static_cast<bool>(sink_); }

 private:
  void send(std::optional<Json> value, std::optional<std::string> error);
  Sink sink_;
};

}  // namespace quorvel::core
