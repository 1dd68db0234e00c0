/*
 * Both factories go through one private constructor, which fixes the kind, the what() text and the
 * carried message.
 */
#include "messages/MessagesReaderError.h"

#include <utility>

namespace quorvel::messages {

// The base is initialised first, so it copies message before message_ moves it away.
MessagesReaderError::MessagesReaderError(Kind kind, std::string message)
    : std::runtime_error(kind == Kind::noAccess ? std::string("noAccess") : message),
      kind_(kind),
      message_(std::move(message)) {}

MessagesReaderError MessagesReaderError::noAccess() {
  return MessagesReaderError(Kind::noAccess, {});
}

MessagesReaderError MessagesReaderError::unreadable(std::string message) {
  return MessagesReaderError(Kind::unreadable, std::move(message));
}

}  // namespace quorvel::messages
