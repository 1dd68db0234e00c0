// Link preview metadata from a link message's payload (a keyed archive).
//
// Guarantees: never throws; any problem in the payload gives nothing. Text
// values are trimmed and never empty; they are not cut to length here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::messages {

struct RichLinkPicture {
  std::int64_t index = 0;  // position in the message's attachment list, 0 or more
  std::optional<std::string> tint;
};

struct RichLinkMetadata {
  std::string url;  // absolute URL string
  std::optional<std::string> title, summary, site;
  bool video = false;
  std::optional<RichLinkPicture> image, icon;
};

// The preview held in `payload`: "richLinkMetadata" of the archive's root,
// its URL (or originalURL), title, summary, site name, video flag and the two
// pictures' attachment indices and tints.
std::optional<RichLinkMetadata> linkMetadata(std::string_view payload);

}  // namespace quorvel::messages
