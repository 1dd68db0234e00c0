/*
 * Feeds tables of byte strings to attributedBodyText, cleanText, trimWhiteSpace and
 * firstCharacters and compares the results. Inputs are either spelled out byte by byte or built by
 * the attributedBody fixture, so both the encoder's output and hand-written layouts are covered.
 * The table loops use EXPECT, so one failing row does not hide the rows after it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "messages/MessageText.h"
#include "tests/fixtures/TypedStreamFixtures.h"

namespace quorvel::messages {
namespace {

using fixtures::attributedBody;
using fixtures::LengthForm;
using fixtures::TypedStreamOptions;

// Appends byte by byte, so zero bytes are kept; a plain string literal would end at the first one
// when turned into a std::string.
std::string raw(std::initializer_list<unsigned> bytes) {
  std::string out;
  for (unsigned b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

struct BodyCase {
  const char* name;
  std::string bytes;
  // nullopt means the bytes were rejected. An empty string is a successful decode of a text with
  // no characters, so the two must not be mixed up.
  std::optional<std::string> expected;
};

TEST(AttributedBodyText, DecodesBodiesAndRejectsBrokenOnes) {
  // 300 is 0x012C, which gives the little-endian length bytes 2C 01. 65536 is the first length
  // that no longer fits in 16 bits.
  const std::string long300(300, 'x');
  const std::string long65536(65536, 'y');
  const std::string emoji = "Caf\xC3\xA9 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  const std::string body = attributedBody("Hello world");

  // The layout is a marker, a plus sign (0x2B), a length and then UTF-8 text. A length below 0x80
  // is one byte, 0x81 is followed by two bytes and 0x82 by four, low byte first. The marker that
  // ends first wins. Some literals are split after the length because a hex escape would swallow
  // following letters such as "abc". The truncated body stops after "Hel" while its length still
  // announces 11 bytes.
  const BodyCase cases[] = {
      {"short body", attributedBody("Hello"), "Hello"},
      {"multi-byte text", attributedBody(emoji), emoji},
      {"empty text", attributedBody(""), ""},
      {"127 bytes still one length byte", attributedBody(std::string(127, 'a')),
       std::string(127, 'a')},
      {"128 bytes take the 16-bit form", attributedBody(std::string(128, 'b')),
       std::string(128, 'b')},
      {"16-bit length", attributedBody(long300), long300},
      {"32-bit length", attributedBody(long65536), long65536},
      {"32-bit form for a short text",
       attributedBody("hi", TypedStreamOptions{false, LengthForm::wide32}), "hi"},
      {"mutable string", attributedBody("Mutable", TypedStreamOptions{true, LengthForm::shortest}),
       "Mutable"},
      {"0x81 0x2C 0x01 announces 300 bytes", "NSString" + raw({0x2B, 0x81, 0x2C, 0x01}) + long300,
       long300},
      {"0x82 00 00 01 00 announces 65536 bytes",
       "NSString" + raw({0x2B, 0x82, 0x00, 0x00, 0x01, 0x00}) + long65536, long65536},
      {"only NSMutableString",
       "xxNSMutableString\x01+\x03"
       "abc",
       "abc"},
      {"NSMutableString ends first",
       "NSMutableString+\x02hiNSString+\x03"
       "bad",
       "hi"},
      {"NSString ends first",
       "NSString+\x02okNSMutableString+\x03"
       "bad",
       "ok"},
      {"later bytes after the text are ignored",
       "NSString+\x01"
       "a+\x05zzzzz",
       "a"},
      {"no marker",
       "NSStrin+\x03"
       "abc",
       std::nullopt},
      {"no plus after the marker",
       "+\x03"
       "abcNSString\x03"
       "abc",
       std::nullopt},
      {"plus is the last byte", "NSString+", std::nullopt},
      {"0x83 is no length, a later plus is not tried",
       "NSString+" + raw({0x83}) +
           "+\x03"
           "abc",
       std::nullopt},
      {"0x80 is no length", "NSString+" + raw({0x80, 0x01}) + "a", std::nullopt},
      {"16-bit length cut short", "NSString+" + raw({0x81, 0x05}), std::nullopt},
      {"32-bit length cut short", "NSString+" + raw({0x82, 0x05, 0x00, 0x00}), std::nullopt},
      {"length past the end",
       "NSString+\x05"
       "abcd",
       std::nullopt},
      {"huge 32-bit length", "NSString+" + raw({0x82, 0xFF, 0xFF, 0xFF, 0xFF}) + "abc",
       std::nullopt},
      {"ill-formed UTF-8", "NSString+\x02" + raw({0xC3, 0x28}), std::nullopt},
      {"UTF-16 surrogate in UTF-8", "NSString+\x03" + raw({0xED, 0xA0, 0x80}), std::nullopt},
      {"text cut in the middle of a character", "NSString+\x01" + raw({0xC3, 0xA9}), std::nullopt},
      {"truncated body", body.substr(0, body.find("Hello") + 5 - 2), std::nullopt},
      {"empty input", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(attributedBodyText(c.bytes), c.expected) << c.name;
}

// EF BF BC is U+FFFC, the attachment mark. It goes wherever it stands, and white space left
// between or around marks must go too, so a text of only marks and blanks becomes empty. White
// space inside the text stays, and ill-formed bytes pass through unchanged.
TEST(CleanText, RemovesAttachmentMarksAndTrimsUnicodeWhiteSpace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"\xEF\xBF\xBC", ""},
      {" \n\xEF\xBF\xBC\t\xEF\xBF\xBC\r\n ", ""},
      {"  hello  ", "hello"},
      {"\xEF\xBF\xBC"
       "Look at this",
       "Look at this"},
      {"a\xEF\xBF\xBC"
       "b",
       "ab"},
      {" line one\n\nline  two \n", "line one\n\nline  two"},
      {"\xC2\xA0\xE2\x80\xA8\xE3\x80\x80word\xC2\x85\xE2\x80\xA9\x0B\x0C",
       "word"},  // NBSP, U+2028, U+3000, NEL, U+2029
      {"\xE2\x80\x8Bzero width\xE2\x80\x8B",
       "\xE2\x80\x8Bzero width\xE2\x80\x8B"},  // U+200B is not white space
      {"\xFF ill-formed \xFE", "\xFF ill-formed \xFE"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanText(c.in), c.out) << c.in;
}

TEST(CleanText, TrimWhiteSpaceKeepsAttachmentMarks) {
  EXPECT_EQ(trimWhiteSpace("  \xEF\xBF\xBC title \n"), "\xEF\xBF\xBC title");
  EXPECT_EQ(trimWhiteSpace(" \t\n"), "");
}

// A character here is a grapheme cluster, which may span several code points.
TEST(FirstCharacters, CountsUserPerceivedCharacters) {
  const std::string thumbsUpTone = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // 👍🏽
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 👨‍👩‍👧
  const std::string eAcute = "e\xCC\x81";  // e + combining acute
  // Four regional indicators of four bytes each make two flags, so one character is the first 8
  // bytes.
  const std::string flags =
      "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // 🇫🇷🇩🇪
  // Six characters in all: three clusters, then x, y and z. A count of 100 therefore returns the
  // whole text.
  const std::string text = thumbsUpTone + family + eAcute + "xyz";
  const struct {
    std::string in;
    std::size_t count;
    std::string out;
  } cases[] = {
      {text, 1, thumbsUpTone},
      {text, 3, thumbsUpTone + family + eAcute},
      {text, 4, thumbsUpTone + family + eAcute + "x"},
      {text, 100, text},
      {text, 0, ""},
      {flags, 1, flags.substr(0, 8)},
      {"", 5, ""},
      {"ab\xFF"
       "cd",
       3, "ab\xEF\xBF\xBD"},  // replaced by U+FFFD
      {std::string(1500, 'a'), 1000, std::string(1000, 'a')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(firstCharacters(c.in, c.count), c.out) << c.in << " / " << c.count;
}

}  // namespace
}  // namespace quorvel::messages
