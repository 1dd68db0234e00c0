// Random bytes from the kernel and their hexadecimal text: the one source of
// keys and identifiers that must not be guessed (API keys, UUIDs). The
// standard library and POSIX only, like FileDescriptor.h.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel::core {

// Fills buffer with size bytes of getrandom(2), retrying interrupted and
// partial reads. False with errno set when the kernel gives none.
bool fillRandomBytes(void* buffer, std::size_t size);

enum class HexLetters { lower, upper };

// Two hexadecimal digits for each byte, most significant first.
std::string hexText(const void* bytes, std::size_t size, HexLetters letters = HexLetters::lower);

}  // namespace quorvel::core
