// Message text decoding: the plain string inside an attributedBody blob, the
// clean-up applied to every message text, and cutting text to a number of
// user-perceived characters.
//
// Guarantees: pure functions, no shared state, safe on any thread. None of
// them throws on bad input; hostile or truncated bytes give nothing (or, for
// the string functions, a result built only from the well-formed parts).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::messages {

// The plain text stored in an attributedBody value (legacy typedstream form of
// an attributed string), found by a short byte scan rather than by decoding
// the archive: after the earliest "NSString"/"NSMutableString" marker, the
// first "+" is followed by a length (one byte below 0x80, 0x81 + 16-bit LE,
// 0x82 + 32-bit LE) and that many UTF-8 bytes. Nothing when any step fails or
// the bytes are not well-formed UTF-8.
std::optional<std::string> attributedBodyText(std::string_view bytes);

// `text` without any U+FFFC (the stand-in for an inline attachment) and with
// Unicode white space and line breaks trimmed from both ends. Inner spaces and
// line breaks stay. May be empty. Ill-formed UTF-8 sequences are kept as they
// are (they are neither white space nor U+FFFC).
std::string cleanText(std::string_view text);

// `text` trimmed of Unicode white space and line breaks at both ends (no
// U+FFFC removal).
std::string trimWhiteSpace(std::string_view text);

// The first `count` user-perceived characters (extended grapheme clusters) of
// `text`; the whole text when it has no more. Ill-formed UTF-8 is replaced by
// U+FFFD before segmenting, so the result is always well-formed.
std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace quorvel::messages
