// Strict base64: the standard alphabet (A–Z, a–z, 0–9, "+", "/") with "="
// padding to a multiple of four characters. Anything else is refused rather
// than skipped: whitespace, line breaks, a data: URL prefix, the URL-safe
// alphabet, missing or misplaced padding. Bits left over in the last
// character are ignored, as common encoders leave them zero anyway.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core {

// The decoded bytes, or none when text is not strict base64.
std::optional<std::string> decodeBase64(std::string_view text);

std::string encodeBase64(std::string_view bytes);

}  // namespace quorvel::core
