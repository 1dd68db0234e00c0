// Spool: bytes kept for later, in memory while small and beyond a bound in an
// unnamed temporary file (gone with the process).
//
// Contract:
// - append() keeps bytes in the order given. Once memory would pass the
//   bound, what is held so far moves to a temporary file and later bytes go
//   there too.
// - When no temporary file can be had, or writing to it fails, the bytes stay
//   in memory instead (after those the file already holds); it is not tried
//   again. Nothing is lost either way.
// - writeTo() writes everything kept, in order: the file's part, then
//   memory's.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

namespace quorvel::cli {

class Spool {
 public:
  explicit Spool(std::size_t memoryBytes) : memoryBytes_(memoryBytes) {}
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  void append(std::string_view bytes);
  // Nothing went to a temporary file: memory() is all of it.
  bool inMemory() const { return file_ == nullptr; }
  const std::string& memory() const { return memory_; }
  void writeTo(std::ostream& out);

 private:
  std::size_t memoryBytes_;
  std::string memory_;
  std::FILE* file_ = nullptr;
  bool fileFailed_ = false;
};

}  // namespace quorvel::cli
