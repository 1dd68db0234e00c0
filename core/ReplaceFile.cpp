#include "core/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace quorvel::core {
namespace {

// The process umask, read without changing it (umask(2) can only be read by
// setting it, which races other threads creating files).
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  return 022;
}

bool fail(std::string* error, const std::string& step, int code) {
  if (error) *error = step + ": " + std::strerror(code);
  return false;
}

}  // namespace

bool replaceFile(const std::string& path, std::string_view bytes, std::string* error) {
  const auto slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // A fixed short prefix: a temporary name derived from the target's could
  // pass the file-name length limit when the target's name is near it.
  std::string temp = folder + "/.quorvel-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(error, "cannot create a file in " + folder, errno);
  temp.assign(name.data());

  auto abandon = [&](const std::string& step, int code) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(error, step, code);
  };

  struct stat existing {};
  const mode_t mode = ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                          ? (existing.st_mode & 07777)
                          : (0666 & ~currentUmask());
  if (::fchmod(fd, mode) != 0) return abandon("cannot set the mode of " + temp, errno);

  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("cannot write " + temp, n < 0 ? errno : ENOSPC);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return abandon("cannot flush " + temp, errno);
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail(error, "cannot close " + temp, code);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail(error, "cannot replace " + path, code);
  }
  // The rename is durable once the folder is flushed too; the file is
  // complete either way, so a failure here is not the save's failure.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace quorvel::core
