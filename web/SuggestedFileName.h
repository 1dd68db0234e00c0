// The default file name a save offers for what the page sends: the page's
// own name without its extension, cleaned of characters a file name cannot
// or should not hold, cut to a readable length, with the kind's extension.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/Reply.h"

namespace quorvel::web {

inline constexpr const char* kFallbackFileName = "Quorvel";
// User-perceived characters (grapheme clusters) kept of the name.
inline constexpr std::size_t kFileNameCharacters = 120;
// Linux file systems limit a name to 255 bytes.
inline constexpr std::size_t kFileNameBytes = 255;

// name: any value of the message (a string counts; anything else, null for a
// missing field included, is the empty name). The result is
// BASE + "." + extension, where BASE is name without its last ".piece"
// (unless nothing would be left), without "/", ":", "\" and control
// characters, trimmed of spaces, tabs and dots, and cut to its first 120
// user-perceived characters, and further at a character boundary so the
// whole name fits in 255 bytes; fallback when BASE comes out empty.
std::string suggestedFileName(const core::Json& name, std::string_view fallback,
                              std::string_view extension);

}  // namespace quorvel::web
