/*
 * Turns base64 text into bytes and back, with one lookup table behind both decoders. The one-shot
 * decoder knows the whole length up front, so it sizes its result once and tests for faults after
 * the loop. The streaming decoder keeps an unfinished group between calls: add() closes that group
 * through take(), runs whole groups directly, then hands padding, faults and the tail back to
 * take(). That state is not reset, so one object serves one text.
 */
#include "core/Base64.h"

#include <array>
#include <cstdint>

namespace quorvel::core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Digits have the values 0 to 63, so bits 6 and 7 (0xc0) are set only in this marker. OR-ing the
// entries of a group and testing those bits finds a bad character anywhere in it.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = makeTable();

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  // Empty text passes and decodes to an empty string. For the rest, this makes the look at the
  // second-last character below stay in range.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t blocks = text.size() / 4 - (padding ? 1 : 0);
  // Four characters give three bytes, less one for each '=': "TWE=" gives 3 - 1 = 2 and "TQ=="
  // gives 1.
  std::string bytes(text.size() / 4 * 3 - padding, '\0');
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  // Whole blocks of four digits; an invalid digit (padding inside included)
  // sets the high bits of `bad`, checked once at the end.
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < blocks; ++i, in += 4, out += 3) {
    const std::uint32_t a = kTable[in[0]], b = kTable[in[1]], c = kTable[in[2]], d = kTable[in[3]];
    bad |= a | b | c | d;
    // Six bits per digit: "TWFu" is 19, 22, 5, 46, which makes 0x4d616e, the bytes of "Man".
    const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
    out[0] = static_cast<unsigned char>(group >> 16);
    out[1] = static_cast<unsigned char>(group >> 8);
    out[2] = static_cast<unsigned char>(group);
  }
  if (padding) {
    const std::uint32_t a = kTable[in[0]], b = kTable[in[1]];
    // With two '=' the third character is padding, whose table entry is invalid, so zero stands in
    // for it.
    const std::uint32_t c = padding == 1 ? kTable[in[2]] : 0;
    bad |= a | b | c;
    const std::uint32_t group = (a << 18) | (b << 12) | (c << 6);
    out[0] = static_cast<unsigned char>(group >> 16);
    if (padding == 1) out[1] = static_cast<unsigned char>(group >> 8);
  }
  if (bad & 0xc0) return std::nullopt;
  return bytes;
}

namespace {
constexpr unsigned char kPad = 64;  // '=' in a group being collected
}  // namespace

bool Base64Decoder::take(unsigned char c, std::string& out) {
  if (padded_) return false;  // nothing may follow the padding
  if (c == '=') {
    // Only the last one or two digits of a group may be padding.
    if (have_ < 2) return false;
    quad_[have_++] = kPad;
  } else {
    const std::uint8_t value = kTable[c];
    if (value == kInvalid) return false;
    if (have_ == 3 && quad_[2] == kPad) return false;  // "xx=x"
    quad_[have_++] = value;
  }
  if (have_ < 4) return true;
  // Closed before the bytes go out, so have_ stays within 0 to 3 between calls and complete() can
  // read 0 as no open group.
  have_ = 0;
  const std::uint32_t c2 = quad_[2] == kPad ? 0 : quad_[2];
  const std::uint32_t c3 = quad_[3] == kPad ? 0 : quad_[3];
  const std::uint32_t group =
      (std::uint32_t(quad_[0]) << 18) | (std::uint32_t(quad_[1]) << 12) | (c2 << 6) | c3;
  out.push_back(static_cast<char>(group >> 16));
  // The last place decides, since '=' in the third place is accepted only with '=' after it.
  if (quad_[3] == kPad) {
    padded_ = true;
    if (quad_[2] != kPad) out.push_back(static_cast<char>(group >> 8));
    return true;
  }
  out.push_back(static_cast<char>(group >> 8));
  out.push_back(static_cast<char>(group));
  return true;
}

bool Base64Decoder::add(std::string_view text, std::string& out) {
  if (failed_) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  const std::size_t size = text.size();
  auto slow = [&]() {
    if (!take(in[i++], out)) failed_ = true;
    return !failed_;
  };
  // The fast loop reads groups from their first character, so one left open by an earlier piece
  // has to close first.
  while (have_ > 0 && i < size)
    if (!slow()) return false;
  // Whole groups straight from the text; a group with anything but digits
  // (padding, or a fault) is left to the careful path below.
  if (!padded_ && size - i >= 4) {
    const std::size_t start = out.size();
    // Room for the most the rest can give: 10 characters left make 10 / 4 * 3 = 6 bytes. The later
    // resize cuts this back if the loop stopped early.
    out.resize(start + (size - i) / 4 * 3);
    auto* o = reinterpret_cast<unsigned char*>(out.data() + start);
    std::size_t written = 0;
    for (; size - i >= 4; i += 4, written += 3) {
      const std::uint32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]],
                          d = kTable[in[i + 3]];
      // i still points at the start of this group, so take() sees all of it again.
      if ((a | b | c | d) & 0xc0) break;
      const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
      o[written] = static_cast<unsigned char>(group >> 16);
      o[written + 1] = static_cast<unsigned char>(group >> 8);
      o[written + 2] = static_cast<unsigned char>(group);
    }
    out.resize(start + written);
  }
  while (i < size)
    if (!slow()) return false;
  return true;
}

std::string encodeBase64(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Through uint8_t first: where char is signed, a byte such as 0xff would otherwise spread ones
    // over the whole group.
    const std::uint32_t group = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                                std::uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) text.push_back(kAlphabet[(group >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two digits and "==", so "M" becomes "TQ=="; two bytes give three digits
  // and "=".
  if (rest > 0) {
    std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) group |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

}  // namespace quorvel::core
