/*
 * Turns an arbitrary message value into a file name in a fixed order: drop the last extension,
 * remove forbidden characters, trim the ends, cut to length, then add the suffix. Trimming follows
 * removal because a removed character can expose a space or dot at an end. The cut comes last and
 * reserves room for the suffix.
 */
#include "web/SuggestedFileName.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace quorvel::web {
namespace {

bool removed(UChar32 c) {
  return c == '/' || c == ':' || c == '\\' || u_charType(c) == U_CONTROL_CHAR;
}

bool trimmed(UChar32 c) { return c == ' ' || c == '\t' || c == '.'; }

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The first `characters` grapheme clusters of text, fewer where more would
// pass `bytes` bytes of UTF-8.
std::string cut(const icu::UnicodeString& text, std::size_t characters, std::size_t bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> graphemes(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !graphemes) {
    // Without ICU's data, whole code points are the closest safe unit.
    icu::UnicodeString head;
    std::size_t count = 0;
    // The index moves by code points, not UTF-16 units, so a surrogate pair is never split.
    for (int32_t i = 0; i < text.length() && count < characters;
         i = text.moveIndex32(i, 1), ++count) {
      icu::UnicodeString next = head;
      next.append(text.char32At(i));
      if (utf8(next).size() > bytes) break;
      head = next;
    }
    return utf8(head);
  }
  graphemes->setText(text);
  int32_t end = 0;
  std::size_t count = 0;
  for (int32_t next = graphemes->next(); next != icu::BreakIterator::DONE && count < characters;
       next = graphemes->next(), ++count) {
    // end advances only once the longer prefix fits, so a cluster that would pass the limit is
    // dropped whole. With 251 bytes and separate four-byte characters, 62 stay (248 bytes) and the
    // next would make 252.
    if (utf8(icu::UnicodeString(text, 0, next)).size() > bytes) break;
    end = next;
  }
  return utf8(icu::UnicodeString(text, 0, end));
}

}  // namespace

std::string suggestedFileName(const core::Json& name, std::string_view fallback,
                              std::string_view extension) {
  const std::string raw = name.is_string() ? name.get<std::string>() : std::string();

  // Drop the page's own extension, unless nothing comes before it.
  std::string base = raw;
  // "a.tar.gz" becomes "a.tar". ".png" keeps its text here, loses the dot in trimming and ends as
  // "png" before the suffix.
  if (auto dot = raw.rfind('.'); dot != std::string::npos && dot > 0) base = raw.substr(0, dot);

  // Invalid UTF-8 becomes U+FFFD here, so what follows sees whole characters.
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(base);
  icu::UnicodeString clean;
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const UChar32 c = text.char32At(i);
    if (!removed(c)) clean.append(c);
  }

  int32_t start = 0, end = clean.length();
  while (start < end && trimmed(clean.char32At(start))) start = clean.moveIndex32(start, 1);
  // end is exclusive, so the character tested is the one before it.
  while (end > start && trimmed(clean.char32At(clean.moveIndex32(end, -1))))
    end = clean.moveIndex32(end, -1);
  const icu::UnicodeString kept(clean, start, end - start);

  const std::string suffix = "." + std::string(extension);
  std::string result;
  if (!kept.isEmpty())
    result = cut(kept, kFileNameCharacters,
                 kFileNameBytes > suffix.size() ? kFileNameBytes - suffix.size() : 0);
  // Also reached by names such as "...", which trim to nothing. The fallback is neither cleaned
  // nor cut.
  if (result.empty()) result = std::string(fallback);
  return result + suffix;
}

}  // namespace quorvel::web
