#include "core/Reply.h"

#include <utility>

namespace quorvel::core {

Reply::Reply(Sink sink) : sink_(std::move(sink)) {}

Reply::Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) send(std::nullopt, std::string(kDroppedReply));
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) send(std::nullopt, std::string(kDroppedReply));
}

void Reply::resolve() { send(std::nullopt, std::nullopt); }

void Reply::resolve(Json value) { send(std::move(value), std::nullopt); }

void Reply::reject(std::string message) { send(std::nullopt, std::move(message)); }

void Reply::send(std::optional<Json> value, std::optional<std::string> error) {
  // Take the sink first: answering twice is impossible, even if the sink
  // itself drops the last reference to this Reply.
  Sink sink = std::exchange(sink_, nullptr);
  if (sink) sink(std::move(value), std::move(error));
}

}  // namespace quorvel::core
