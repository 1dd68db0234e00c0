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

// The same strict base64 decoded piece by piece, for text that arrives in
// parts (a large answer read from a socket): the pieces may split the text
// anywhere, and the bytes come out as soon as each group of four is whole.
// Accepts exactly what decodeBase64 accepts for the pieces joined.
class Base64Decoder {
 public:
  // Appends the bytes of text to out. False once the text so far cannot
  // begin strict base64; it stays false and decodes nothing more.
  bool add(std::string_view text, std::string& out);
  // True when everything added is strict base64 (no group left open).
  bool complete() const { return !failed_ && have_ == 0; }
  bool failed() const { return failed_; }

 private:
  bool take(unsigned char c, std::string& out);
  unsigned char quad_[4] = {};
  int have_ = 0;
  bool padded_ = false;  // a group with padding ended the text
  bool failed_ = false;
};

}  // namespace quorvel::core
