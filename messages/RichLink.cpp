#include "messages/RichLink.h"

#include "messages/KeyedArchive.h"

namespace quorvel::messages {

// Placeholder until the decoder lands.
std::optional<RichLinkMetadata> linkMetadata(std::string_view payload) {
  if (!decodeArchive(payload)) return std::nullopt;
  return std::nullopt;
}

}  // namespace quorvel::messages
