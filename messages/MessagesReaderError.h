// The one error type of the Messages import.
//
// `noAccess` means the operating system refused the database (or the file
// cannot be opened at all); `unreadable` is everything else and carries
// SQLite's message or a fixed text of the reader. what() is "noAccess" for the
// first and the carried message for the second, so callers can print it as is.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel::messages {

class MessagesReaderError : public std::runtime_error {
 public:
  enum class Kind { noAccess, unreadable };

  static MessagesReaderError noAccess();
  static MessagesReaderError unreadable(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The carried text of `unreadable`; empty for `noAccess`.
  const std::string& message() const noexcept { return message_; }

 private:
  MessagesReaderError(Kind kind, std::string message);

  Kind kind_;
  std::string message_;
};

}  // namespace quorvel::messages
