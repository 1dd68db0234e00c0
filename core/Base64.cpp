/*
 * Converts between bytes and base64 text, one 24-bit group at a time: four 6-bit digits on one
 * side, three bytes on the other. Both directions share kAlphabet, and the decoder reads it
 * through a reverse table built at compile time. Decoding sizes its output up front and judges the
 * digits after the loop, so a refused text costs a full pass.
 */
#include "core/Base64.h"

#include <array>
#include <cstdint>

namespace quorvel::core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  // The loop stops at 64, so the alphabet's closing NUL stays invalid, as does "=".
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = makeTable();

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so size() - 2 is in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t blocks = text.size() / 4 - (padding ? 1 : 0);
  // Eight characters ending in one "=" give 8 / 4 * 3 - 1 = 5 bytes.
  std::string bytes(text.size() / 4 * 3 - padding, '\0');
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  // Whole blocks of four digits; an invalid digit (padding inside included)
  // sets the high bits of `bad`, checked once at the end.
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < blocks; ++i, in += 4, out += 3) {
    const std::uint32_t a = kTable[in[0]], b = kTable[in[1]], c = kTable[in[2]], d = kTable[in[3]];
    bad |= a | b | c | d;
    const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
    out[0] = static_cast<unsigned char>(group >> 16);
    out[1] = static_cast<unsigned char>(group >> 8);
    out[2] = static_cast<unsigned char>(group);
  }
  if (padding) {
    const std::uint32_t a = kTable[in[0]], b = kTable[in[1]];
    // With two "=" the third place is not looked up, since its kInvalid entry would refuse a valid
    // ending.
    const std::uint32_t c = padding == 1 ? kTable[in[2]] : 0;
    bad |= a | b | c;
    const std::uint32_t group = (a << 18) | (b << 12) | (c << 6);
    out[0] = static_cast<unsigned char>(group >> 16);
    if (padding == 1) out[1] = static_cast<unsigned char>(group >> 8);
  }
  // Valid digits are at most 63, so bits 6 and 7 are set by kInvalid alone.
  if (bad & 0xc0) return std::nullopt;
  return bytes;
}

std::string encodeBase64(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts keep bytes above 0x7f from sign-extending into the rest of the group.
    const std::uint32_t group = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                                std::uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) text.push_back(kAlphabet[(group >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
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
