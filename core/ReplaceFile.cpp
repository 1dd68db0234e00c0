#include "core/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>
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

}  // namespace

FileReplacement::FileReplacement(std::string path) : path_(std::move(path)) {
  const auto slash = path_.rfind('/');
  folder_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  // A fixed short prefix: a temporary name derived from the target's could
  // pass the file-name length limit when the target's name is near it.
  std::string temp = folder_ + "/.quorvel-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd_) {
    fail("cannot create a file in " + folder_, errno);
    return;
  }
  temp_.assign(name.data());

  struct stat existing {};
  const mode_t mode = ::lstat(path_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                          ? (existing.st_mode & 07777)
                          : (0666 & ~currentUmask());
  if (::fchmod(fd_.get(), mode) != 0) fail("cannot set the mode of " + temp_, errno);
}

FileReplacement::~FileReplacement() {
  fd_.reset();
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

// Records the first failure and gives up the temporary file.
bool FileReplacement::fail(const std::string& step, int code) {
  if (error_.empty()) error_ = step + ": " + std::strerror(code);
  fd_.reset();
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  return false;
}

bool FileReplacement::write(std::string_view bytes) {
  if (!ok() || committed_) return false;
  if (!writeAll(fd_.get(), bytes.data(), bytes.size())) return fail("cannot write " + temp_, errno);
  return true;
}

bool FileReplacement::commit() {
  if (!ok() || committed_) return false;
  if (::fsync(fd_.get()) != 0) return fail("cannot flush " + temp_, errno);
  if (fd_.close() != 0) return fail("cannot close " + temp_, errno);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail("cannot replace " + path_, errno);
  committed_ = true;
  // The rename is durable once the folder is flushed too; the file is
  // complete either way, so a failure here is not the save's failure.
  const FileDescriptor dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return true;
}

bool replaceFile(const std::string& path, std::string_view bytes, std::string* error) {
  FileReplacement file(path);
  if (file.write(bytes) && file.commit()) return true;
  if (error) *error = file.error();
  return false;
}

}  // namespace quorvel::core
