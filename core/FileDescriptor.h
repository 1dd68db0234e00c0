// Owning a file descriptor and writing all of a buffer to one (or to a
// socket): the only ways the program does either. The standard library and
// POSIX only, so that the models package and the GLib-based core share them.
//
// Guarantees:
//  - a FileDescriptor closes what it holds on every way out, exactly once;
//  - writeAll retries interrupted (EINTR) and short writes until every byte
//    is written, and stops at the first real failure with errno telling why
//    (a write that takes no byte of a non-empty rest counts as ENOSPC).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace quorvel::core {

// Owns one file descriptor and closes it on every way out. Move-only.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (its outcome ignored) and holds fd instead.
  void reset(int fd = -1) noexcept;
  // Closes now and reports the outcome: 0, or -1 with errno.
  int close() noexcept;

 private:
  int fd_;
};

// All of size bytes at the file's position (offset < 0) or at offset. False
// with errno set.
bool writeAll(int fd, const char* data, std::size_t size, off_t offset = -1);

// All of size bytes to a connected socket, without SIGPIPE when the peer has
// gone (that is EPIPE here). False with errno set.
bool sendAll(int socket, const char* data, std::size_t size);

}  // namespace quorvel::core
