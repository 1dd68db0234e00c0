#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Base64.h"

using quorvel::core::Base64Decoder;
using quorvel::core::decodeBase64;
using quorvel::core::encodeBase64;

TEST(Base64, DecodesStandardPaddedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decodeBase64(text), std::optional<std::string>(bytes));
  }
}

TEST(Base64, RefusesAnythingButStrictBase64) {
  const std::string cases[] = {
      "Zg",                              // padding missing
      "Zg=",                             // padding short
      "Zg===",                           // too much padding
      "Z===",                            // a lone digit before padding
      "=Zg=",                            // padding first
      "Zg==Zg==",                        // padding in the middle
      "Zm9v====",                        // a block of padding
      "Zm9v\n",                          // line break
      "Zm9v\r\nYmFy",                    // line break inside
      "Zm 9v",                           // space
      " Zm9v",                           // leading space
      "Zm9v\t",                          // tab
      "data:image/png;base64,iVBORw==",  // data URL prefix
      "Zm9-",                            // URL-safe alphabet
      "Zm9_",                            // URL-safe alphabet
      std::string("Zm\0v", 4),           // NUL inside
      "Zm9\xc3\xa9",                     // non-ASCII
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decodeBase64(text), std::nullopt);
  }
}

TEST(Base64, EveryByteRoundTripsAtEveryRemainder) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t length : {0u, 1u, 2u, 3u, 254u, 255u, 256u}) {
    const std::string part = bytes.substr(0, length);
    const std::string text = encodeBase64(part);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(decodeBase64(text), std::optional<std::string>(part)) << length;
  }
  EXPECT_EQ(encodeBase64("foob"), "Zm9vYg==");
}

// The piecewise decoder against the whole-text one: every text of the tables
// above, and a longer one, cut at every place into two pieces and into
// single characters, gives the same bytes or the same refusal.
TEST(Base64, DecodesInPiecesExactlyAsWhole) {
  std::string longer;
  for (int i = 0; i < 200; ++i) longer.push_back(static_cast<char>(i * 7));
  const std::string texts[] = {
      "",
      "Zg==",
      "Zm8=",
      "Zm9v",
      "Zm9vYmFy",
      "+/+/",
      "AAAA",
      encodeBase64(longer),
      "Zg",
      "Zg=",
      "Zg===",
      "Z===",
      "=Zg=",
      "Zg==Zg==",
      "Zm9v====",
      "Zm9v\n",
      "Zm9v\r\nYmFy",
      "Zm 9v",
      " Zm9v",
      "Zm9-",
      "Zm9_",
      std::string("Zm\0v", 4),
      "Zm9\xc3\xa9",
      "Zm=v",
      "Zm9vZ=g=",
      "Zm9vYmFy=",
      "Zm9vYg==Zm9v",
      "Zm9vYmF=" + std::string("A"),
  };
  auto decodeIn = [](const std::vector<std::string_view>& pieces) -> std::optional<std::string> {
    Base64Decoder decoder;
    std::string out;
    for (auto piece : pieces)
      if (!decoder.add(piece, out)) return std::nullopt;
    if (!decoder.complete()) return std::nullopt;
    return out;
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto whole = decodeBase64(text);
    std::string_view view(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
      EXPECT_EQ(decodeIn({view.substr(0, cut), view.substr(cut)}), whole) << "cut at " << cut;
    std::vector<std::string_view> singles;
    for (std::size_t i = 0; i < text.size(); ++i) singles.push_back(view.substr(i, 1));
    EXPECT_EQ(decodeIn(singles), whole);
  }
  // Once refused it stays refused, whatever follows.
  Base64Decoder decoder;
  std::string out;
  EXPECT_FALSE(decoder.add("Zm9v!", out));
  EXPECT_FALSE(decoder.add("Zm9v", out));
  EXPECT_TRUE(decoder.failed());
  EXPECT_FALSE(decoder.complete());
}
