#include "core/FileDescriptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::core {

void FileDescriptor::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int FileDescriptor::close() noexcept {
  const int fd = release();
  return fd < 0 ? 0 : ::close(fd);
}

namespace {

// Calls put(data, size, done) until every byte is taken: interrupted and short
// calls are retried; a call that takes nothing of a non-empty rest fails with
// `nothingTaken`, since retrying it would spin for good.
template <class Put>
bool putAll(const char* data, std::size_t size, int nothingTaken, Put put) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = put(data + done, size - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = nothingTaken;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool writeAll(int fd, const char* data, std::size_t size, off_t offset) {
  return putAll(data, size, ENOSPC, [&](const char* rest, std::size_t left, std::size_t done) {
    return offset < 0 ? ::write(fd, rest, left)
                      : ::pwrite(fd, rest, left, offset + static_cast<off_t>(done));
  });
}

bool sendAll(int socket, const char* data, std::size_t size) {
  return putAll(data, size, EPIPE, [&](const char* rest, std::size_t left, std::size_t) {
    return ::send(socket, rest, left, MSG_NOSIGNAL);
  });
}

}  // namespace quorvel::core
