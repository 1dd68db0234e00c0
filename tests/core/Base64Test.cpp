#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/Base64.h"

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
