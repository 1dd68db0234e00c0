/*
 * Checks how a name supplied by the page becomes a default file name. The first table covers
 * cleaning: the old extension, unwanted characters, trimming and the fallback name. The second
 * covers length, where 120 user-perceived characters and 255 bytes both apply and the cut never
 * splits a character.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/SuggestedFileName.h"

using quorvel::core::Json;
using quorvel::web::suggestedFileName;

namespace {

std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// These pieces look like one character each but differ in bytes: 3 for kAcute, 8 for kThumb, 18
// for kFamily and 3 for kHan. The byte limit cases below depend on these sizes.
const std::string kAcute = "e\xcc\x81";                         // e + U+0301
const std::string kThumb = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";  // thumbs up, skin tone
const std::string kFamily =                                     // man ZWJ woman ZWJ girl
    "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
const std::string kHan = "\xe6\x97\xa5";  // 3 bytes

}  // namespace

TEST(SuggestedFileName, CleansThePageNameAsTheTableSays) {
  struct Case {
    const char* about;
    Json name;
    const char* extension;
    std::string expected;
  };
  // The extension goes first, then the unwanted characters and the trimming. For " .\tTrimmed. .x"
  // the last dot takes "x" away, and trimming the rest leaves "Trimmed". When nothing is left, as
  // with "...", the fallback Quorvel is used.
  const Case cases[] = {
      {"own extension swapped", "Trip.png", "mp4", "Trip.mp4"},
      {"same extension", "Trip.png", "png", "Trip.png"},
      {"no dot: used whole", "Chat with Ann", "png", "Chat with Ann.png"},
      {"several dots: only the last piece goes", "a.b.c.txt", "png", "a.b.c.png"},
      {"archive-like", "x.tar.gz", "png", "x.tar.png"},
      {"nothing before the only dot: kept, then trimmed", ".png", "png", "png.png"},
      {"trimmed of spaces, tabs and dots", " .\tTrimmed. .x", "png", "Trimmed.png"},
      {"missing", Json(), "png", "Quorvel.png"},
      {"a number", 42, "png", "Quorvel.png"},
      {"an array", Json::array({"Trip"}), "mp4", "Quorvel.mp4"},
      {"empty", "", "png", "Quorvel.png"},
      {"only spaces and dots", " . .. . ", "png", "Quorvel.png"},
      {"only dots", "...", "mp4", "Quorvel.mp4"},
      {"slashes, colons, backslashes removed", "a/b:c\\d/.e", "png", "abcd.png"},
      {"line breaks removed, not replaced", "Line\nbreak\r\nend", "png", "Linebreakend.png"},
      {"other controls",
       "t\tab\x1b[1m\x7f"
       "end\xc2\x85"
       "x",
       "png", "tab[1mendx.png"},
      {"nothing but what is removed", "/:\\\n", "png", "Quorvel.png"},
      {"invalid UTF-8 kept visible",
       "a\xff"
       "b",
       "png",
       "a\xef\xbf\xbd"
       "b.png"},
      {"other scripts kept", "Grüße 日本 \xf0\x9f\x8e\x89", "png",
       "Grüße 日本 \xf0\x9f\x8e\x89.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.about);
    EXPECT_EQ(suggestedFileName(c.name, "Quorvel", c.extension), c.expected);
  }
}

TEST(SuggestedFileName, KeepsTheFirst120UserPerceivedCharacters) {
  struct Case {
    const char* about;
    std::string name;
    std::string expected;  // before the extension
  };
  // With ".png" taking 4 of the 255 bytes, 251 remain for the name. That fits 83 pieces of 3 bytes
  // (249) but not 84 (252), and 13 families of 18 bytes (234) but not 14 (252).
  const Case cases[] = {
      {"300 letters", repeat("a", 300), repeat("a", 120)},
      {"a combining mark is part of its letter", kAcute + repeat("a", 299),
       kAcute + repeat("a", 119)},
      {"combining marks across the cut", repeat("a", 119) + repeat(kAcute, 181),
       repeat("a", 119) + kAcute},
      {"an emoji with a modifier is one character", kThumb + repeat("b", 299),
       kThumb + repeat("b", 119)},
      {"a joined emoji at the cut stays whole", repeat("a", 119) + kFamily + repeat("b", 180),
       repeat("a", 119) + kFamily},
      {"120 is kept as it is", repeat("c", 120), repeat("c", 120)},
      // Where 120 characters are more bytes than a file name holds (255 with
      // the extension), the cut comes earlier, still between characters.
      {"three-byte characters", repeat(kHan, 300), repeat(kHan, 83)},
      {"decomposed accents", repeat(kAcute, 300), repeat(kAcute, 83)},
      {"joined emoji", repeat(kFamily, 130), repeat(kFamily, 13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.about);
    // The added ".txt" is dropped as the name's own extension, so it does not count towards the
    // 120 characters.
    const std::string name = suggestedFileName(c.name + ".txt", "Quorvel", "png");
    EXPECT_EQ(name, c.expected + ".png");
    EXPECT_LE(name.size(), 255u);
  }
}
