/*
 * Extracts the plain string from a serialized blob, and trims, filters or shortens message text
 * held as UTF-8 that may be malformed. The blob scan finds a marker, reads the length after it and
 * returns the bytes only if they fit and validate. Trimming works on views, so cleanText filters
 * into its own buffer first and trims that. Shortening goes through UTF-16, where ICU's break
 * iterator reports its boundaries.
 */
#include "messages/MessageText.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace quorvel::messages {
namespace {

constexpr UChar32 kObjectReplacement = 0xFFFC;

// Position just past the first occurrence of `marker`, or npos.
std::size_t endOfFirst(std::string_view bytes, std::string_view marker) {
  const std::size_t at = bytes.find(marker);
  return at == std::string_view::npos ? at : at + marker.size();
}

bool wellFormedUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::uint32_t littleEndian(std::string_view bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  // Runs from the highest byte down: 2C 01 gives 0x01, then 0x012C, which is 300. The cast stops
  // bytes from 0x80 up from sign-extending. Callers must check that at + count stays within bytes.
  for (int k = count - 1; k >= 0; --k) value = (value << 8) | static_cast<uint8_t>(bytes[at + k]);
  return value;
}

// Bounds of `text` with white space and newlines removed from both ends. An
// ill-formed sequence counts as text, so trimming stops at it.
std::string_view trimmedView(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // ICU's offsets are int32_t; message texts are far smaller, but be exact.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text;
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  // Text of white space alone has already brought start to the end, so this loop is skipped and
  // the view is empty.
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

std::optional<std::string> attributedBodyText(std::string_view bytes) {
  const std::size_t plain = endOfFirst(bytes, "NSString");
  const std::size_t mutableEnd = endOfFirst(bytes, "NSMutableString");
  // npos is the largest size_t, so min gives the earlier marker, or the only one found. Both
  // searches are needed because "NSMutableString" does not contain "NSString".
  const std::size_t p = std::min(plain, mutableEnd);
  if (p == std::string_view::npos) return std::nullopt;

  const std::size_t plus = bytes.find('+', p);
  if (plus == std::string_view::npos) return std::nullopt;
  const std::size_t q = plus + 1;
  if (q >= bytes.size()) return std::nullopt;

  const auto b = static_cast<uint8_t>(bytes[q]);
  std::uint64_t length = 0;
  std::size_t start = 0;
  if (b < 0x80) {
    length = b;
    start = q + 1;
  } else if (b == 0x81) {
    if (q + 2 >= bytes.size()) return std::nullopt;
    length = littleEndian(bytes, q + 1, 2);
    start = q + 3;
  } else if (b == 0x82) {
    if (q + 4 >= bytes.size()) return std::nullopt;
    length = littleEndian(bytes, q + 1, 4);
    start = q + 5;
  } else {
    return std::nullopt;
  }
  // The 64-bit length keeps a huge 32-bit value from wrapping the sum. With 81 2C 01 at q, the
  // text is the 300 bytes from q + 3; a blob ending sooner gives nothing.
  if (start + length > bytes.size()) return std::nullopt;

  const std::string_view text = bytes.substr(start, static_cast<std::size_t>(length));
  if (!wellFormedUtf8(text)) return std::nullopt;
  return std::string(text);
}

std::string trimWhiteSpace(std::string_view text) { return std::string(trimmedView(text)); }

std::string cleanText(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t total = text.size();
  std::size_t i = 0;
  while (i < total) {
    // Walk in chunks ICU can index; each step consumes at least one byte.
    const auto window = static_cast<int32_t>(std::min<std::size_t>(total - i, 1u << 30));
    int32_t offset = 0;
    UChar32 c;
    // offset restarts at zero for each character, so it ends as that sequence's byte length.
    // Malformed bytes make c negative, so they are copied.
    U8_NEXT(s + i, offset, window, c);
    if (c != kObjectReplacement) kept.append(text.substr(i, static_cast<std::size_t>(offset)));
    i += static_cast<std::size_t>(offset);
  }
  // Trimming after the removal also drops spaces that stood beside a removed character at either
  // end.
  return std::string(trimmedView(kept));
}

std::string firstCharacters(std::string_view text, std::size_t count) {
  if (count == 0 || text.empty()) return {};
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) text = text.substr(0, INT32_MAX);
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::string out;
  if (U_FAILURE(status) || !characters) {
    // No break data: fall back to code points so the cut still happens.
    int32_t end = 0;
    for (std::size_t n = 0; n < count && end < unicode.length(); ++n)
      end = unicode.moveIndex32(end, 1);
    unicode.tempSubString(0, end).toUTF8String(out);
    return out;
  }
  characters->setText(unicode);
  int32_t end = 0;
  // For "e", U+0301, "x" and a count of 1, next() returns 2, so the accent stays with its letter.
  // On DONE, end keeps the last boundary, which is the whole text.
  for (std::size_t n = 0; n < count; ++n) {
    const int32_t next = characters->next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  unicode.tempSubString(0, end).toUTF8String(out);
  return out;
}

}  // namespace quorvel::messages
