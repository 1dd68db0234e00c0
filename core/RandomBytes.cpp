/*
 * Fills buffers from the kernel's random source and spells bytes as hexadecimal text; the two
 * functions share no state.
 */
#include "core/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>

namespace quorvel::core {

bool fillRandomBytes(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A call may return fewer bytes than asked, so the next one fills only what is left.
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string hexText(const void* bytes, std::size_t size, HexLetters letters) {
  const char* digits = letters == HexLetters::lower ? "0123456789abcdef" : "0123456789ABCDEF";
  const auto* data = static_cast<const unsigned char*>(bytes);
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0x3A gives 3, then a or A.
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0xF];
  }
  return text;
}

}  // namespace quorvel::core
