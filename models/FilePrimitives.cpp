#include "models/FilePrimitives.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace ostrevo::models {

namespace {

constexpr size_t kHashChunk = 4194304;

std::string lastComponent(const fs::path& path) {
  fs::path p = path;
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p.filename().string();
}

std::string errnoText(int error) { return " (errno " + std::to_string(error) + ")"; }

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

[[noreturn]] void throwSystem(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Names in a directory, "." and ".." left out. Takes ownership of fd only for
// the listing; the caller's descriptor stays open (a duplicate is read).
std::vector<std::string> listNames(int dirFd, const std::string& display) {
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throwSystem(errno, "cannot list " + display);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int error = errno;
    ::close(copy);
    throwSystem(error, "cannot list " + display);
  }
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> guard(dir);
  ::rewinddir(dir);  // the duplicate shares its position with dirFd
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) throwSystem(errno, "cannot list " + display);
      break;
    }
    if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
    names.emplace_back(item->d_name);
  }
  return names;
}

// Opens an existing directory below dirFd without following a link at name,
// making it searchable and writable (0700) first so that read-only trees can
// be emptied. The mode is changed through the O_PATH descriptor's /proc entry,
// which names the directory itself, so a link swapped in is never chmod-ed.
int openDirectoryForRemoval(int dirFd, const std::string& name) {
  Fd path(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!path.valid()) return -1;
  const std::string proc = "/proc/self/fd/" + std::to_string(path.get());
  ::chmod(proc.c_str(), 0700);
  return ::openat(path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void removeAt(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw ModelStoreError::unavailable("cannot remove " + name);
  }
  if (S_ISDIR(st.st_mode)) {
    Fd dir(openDirectoryForRemoval(dirFd, name));
    if (!dir.valid()) {
      if (errno == ENOENT) return;
      throw ModelStoreError::unavailable("cannot remove " + name);
    }
    for (const auto& child : listNames(dir.get(), name)) removeAt(dir.get(), child);
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      throw ModelStoreError::unavailable("cannot remove " + name);
    return;
  }
  if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
    throw ModelStoreError::unavailable("cannot remove " + name);
}

void listAt(int dirFd, const std::string& prefix, const fs::path& where, int depth,
            std::map<std::string, ListedFile>& out) {
  if (depth > 31) throw ModelStoreError::unsafePath(where.string());
  for (const auto& name : listNames(dirFd, where.string())) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // vanished meanwhile
      throwSystem(errno, "cannot examine " + name);
    }
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      Fd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) {
        if (errno == ENOENT) continue;
        throwSystem(errno, "cannot list " + relative);
      }
      listAt(child.get(), relative, where / name, depth + 1, out);
    } else {
      out.emplace(relative, ListedFile{static_cast<mode_t>(st.st_mode & S_IFMT),
                                       static_cast<std::int64_t>(st.st_size)});
    }
  }
}

// mkdir -p with mode 0700, for the base of ensureDirectory (links followed).
bool makeDirectories(const fs::path& path) {
  fs::path current;
  for (const auto& component : path) {
    current /= component;
    if (current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

const char kCacheDirSignature[] = "Signature: 8a477f597d28d172789f06886806bc55";

}  // namespace

// --- ModelFileLock -----------------------------------------------------------

std::optional<ModelFileLock> ModelFileLock::tryAcquire(const fs::path& lockFile) {
  const std::string name = lastComponent(lockFile);
  Fd fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid())
    throw ModelStoreError::unavailable("cannot open lock " + name + errnoText(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK) return std::nullopt;
    throw ModelStoreError::unavailable("cannot lock " + name + errnoText(error));
  }
  return ModelFileLock(fd.release());
}

ModelFileLock ModelFileLock::acquire(const fs::path& lockFile, std::chrono::milliseconds poll,
                                     const std::function<void()>& onWait, std::stop_token stop) {
  bool waited = false;
  std::mutex mutex;
  std::condition_variable_any wake;
  while (true) {
    if (stop.stop_requested()) throw CancellationError();
    if (auto lock = tryAcquire(lockFile)) return std::move(*lock);
    if (!waited) {
      waited = true;
      if (onWait) onWait();
    }
    std::unique_lock guard(mutex);
    wake.wait_for(guard, stop, poll, [] { return false; });
  }
}

ModelFileLock::ModelFileLock(ModelFileLock&& other) noexcept : descriptor_(other.descriptor_) {
  other.descriptor_ = -1;
}

ModelFileLock& ModelFileLock::operator=(ModelFileLock&& other) noexcept {
  if (this != &other) {
    release();
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

ModelFileLock::~ModelFileLock() { release(); }

void ModelFileLock::release() noexcept {
  if (descriptor_ < 0) return;
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
  descriptor_ = -1;
}

// --- paths and directories ---------------------------------------------------

fs::path standardized(const fs::path& path) {
  fs::path p = path.is_absolute() ? path : fs::absolute(path);
  p = p.lexically_normal();
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p;
}

fs::path ensureDirectory(const fs::path& targetIn, const fs::path& baseIn) {
  const fs::path target = standardized(targetIn);
  const fs::path base = standardized(baseIn);

  auto t = target.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++t) {
    if (t == target.end() || *t != *b) throw ModelStoreError::unsafePath(target.string());
  }

  struct stat st {};
  if (::stat(base.c_str(), &st) != 0 && errno == ENOENT) {
    if (!makeDirectories(base))
      throw ModelStoreError::unavailable("cannot create " + lastComponent(base));
  }
  if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw ModelStoreError::unsafePath(base.string());
  if (t == target.end()) return target;

  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) throw ModelStoreError::unsafePath(base.string());
  fs::path reached = base;
  for (; t != target.end(); ++t) {
    const std::string component = t->string();
    reached /= component;
    if (::fstatat(dir.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (::mkdirat(dir.get(), component.c_str(), 0700) != 0 && errno != EEXIST)
        throw ModelStoreError::unavailable("cannot create " + component + errnoText(errno));
      if (::fstatat(dir.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw ModelStoreError::unsafePath(reached.string());
    }
    if (!S_ISDIR(st.st_mode)) throw ModelStoreError::unsafePath(reached.string());
    Fd next(
        ::openat(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) throw ModelStoreError::unsafePath(reached.string());
    dir = std::move(next);
  }
  return target;
}

void removeTree(const fs::path& pathIn) {
  const fs::path path = standardized(pathIn);
  const std::string name = lastComponent(path);
  if (name.empty()) throw ModelStoreError::unavailable("cannot remove " + path.string());
  Fd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return;  // nothing can be there
    throw ModelStoreError::unavailable("cannot remove " + name);
  }
  removeAt(parent.get(), name);
}

void moveAside(const fs::path& itemIn, const fs::path& trashIn) {
  const fs::path item = standardized(itemIn);
  struct stat st {};
  if (::lstat(item.c_str(), &st) != 0) return;
  const fs::path trash = ensureDirectory(trashIn, standardized(trashIn).parent_path());
  const std::string name = lastComponent(item);
  const fs::path aside = trash / (name + "." + newUuid());
  if (::rename(item.c_str(), aside.c_str()) != 0)
    throw ModelStoreError::unavailable("cannot move " + name + " aside");
  removeTree(aside);
}

// --- files -------------------------------------------------------------------

void atomicWrite(std::string_view data, const fs::path& targetIn, mode_t mode) {
  const fs::path target = standardized(targetIn);
  const std::string name = lastComponent(target);
  const fs::path temp = target.parent_path() / ("." + name + "." + newUuid() + ".tmp");
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) throw ModelStoreError::unavailable("cannot write " + name);
  auto fail = [&](int error) {
    ::unlink(temp.c_str());
    throwSystem(error, "cannot write " + name);
  };
  if (::fchmod(fd.get(), mode) != 0) fail(errno);  // the umask must not change the mode asked for
  if (!writeAll(fd.get(), data.data(), data.size())) fail(errno);
  if (::fsync(fd.get()) != 0) fail(errno);
  if (::close(fd.release()) != 0) fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw ModelStoreError::unavailable("cannot replace " + name);
  }
  // The rename itself reaches the disk with the directory; a failure here
  // leaves a correct file that may only be older after a crash.
  Fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

void excludeFromBackup(const fs::path& directoryIn) {
  const fs::path directory = standardized(directoryIn);
  const fs::path tag = directory / "CACHEDIR.TAG";
  try {
    auto content = readSmallFile(tag, 4096);
    if (content && content->rfind(kCacheDirSignature, 0) == 0) return;
  } catch (const ModelStoreError&) {
    // unreadable counts as not set
  }
  std::string text = kCacheDirSignature;
  text +=
      "\n# This directory holds the shared model store of Ostrevo applications.\n"
      "# Its files can be downloaded again, so backups may skip it.\n"
      "# For information about cache directory tags see https://bford.info/cachedir/\n";
  try {
    atomicWrite(text, tag, 0644);
  } catch (const std::exception&) {
    throw ModelStoreError::unavailable("cannot exclude " + lastComponent(directory) +
                                       " from backup");
  }
}

std::optional<std::string> readSmallFile(const fs::path& path, std::int64_t limit) {
  const std::string name = lastComponent(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw ModelStoreError::invalidRecord(name);
  }
  if (!S_ISREG(st.st_mode) || st.st_size > limit) throw ModelStoreError::invalidRecord(name);
  // O_NONBLOCK: a FIFO swapped in after the check must not hang the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) throw ModelStoreError::invalidRecord(name);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw ModelStoreError::invalidRecord(name);
  const size_t cap = static_cast<size_t>(limit < 0 ? 0 : limit) + 1;
  std::string bytes;
  bytes.resize(std::min<size_t>(cap, static_cast<size_t>(st.st_size) + 1));
  size_t used = 0;
  while (used < cap) {
    if (used == bytes.size()) bytes.resize(std::min(cap, bytes.size() * 2 + 1));
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ModelStoreError::invalidRecord(name);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

FileDigest sha256File(const fs::path& path, std::stop_token stop) {
  const std::string name = lastComponent(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw ModelStoreError::unsafePath(path.string());
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) throw ModelStoreError::unavailable("cannot read " + name);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw ModelStoreError::unsafePath(path.string());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw ModelStoreError::unavailable("cannot read " + name);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kHashChunk]);
  std::int64_t count = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kHashChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ModelStoreError::unavailable("cannot read " + name);
    }
    if (n == 0) break;
    if (stop.stop_requested()) throw CancellationError();
    if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<size_t>(n)) != 1)
      throw ModelStoreError::unavailable("cannot read " + name);
    if (__builtin_add_overflow(count, static_cast<std::int64_t>(n), &count))
      throw ModelStoreError::unavailable("cannot read " + name);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
    throw ModelStoreError::unavailable("cannot read " + name);
  static const char hex[] = "0123456789abcdef";
  FileDigest result;
  result.bytes = count;
  result.sha256.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    result.sha256 += hex[digest[i] >> 4];
    result.sha256 += hex[digest[i] & 0xF];
  }
  return result;
}

void verifyFile(const fs::path& path, const ModelFile& file, std::stop_token stop) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file.bytes)
    throw ModelStoreError::integrity(file.path);
  const FileDigest digest = sha256File(path, stop);
  if (digest.bytes != file.bytes || digest.sha256 != file.sha256)
    throw ModelStoreError::integrity(file.path);
}

std::map<std::string, ListedFile> listFileDetails(const fs::path& dirIn) {
  const fs::path dir = standardized(dirIn);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) throwSystem(errno, "cannot list " + dir.string());
  std::map<std::string, ListedFile> out;
  listAt(fd.get(), "", dir, 0, out);
  return out;
}

std::map<std::string, mode_t> listFiles(const fs::path& dir) {
  std::map<std::string, mode_t> out;
  for (auto& [path, file] : listFileDetails(dir)) out.emplace_hint(out.end(), path, file.type);
  return out;
}

std::vector<std::string> listDirectory(const fs::path& dirIn) {
  const fs::path dir = standardized(dirIn);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) throwSystem(errno, "cannot list " + dir.string());
  return listNames(fd.get(), dir.string());
}

std::optional<struct stat> statBelow(const fs::path& dir, std::string_view relative) {
  Fd current(::open(standardized(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current.valid() || relative.empty()) return std::nullopt;
  size_t start = 0;
  while (true) {
    const size_t slash = relative.find('/', start);
    const std::string component(relative.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) {
      struct stat st {};
      if (::fstatat(current.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
      return st;
    }
    Fd next(::openat(current.get(), component.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::nullopt;
    current = std::move(next);
    start = slash + 1;
  }
}

// --- UUIDs -------------------------------------------------------------------

std::string newUuid() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystem(errno, "no random bytes");
    }
    got += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char hex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[bytes[i] >> 4];
    text += hex[bytes[i] & 0xF];
  }
  return text;
}

bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace ostrevo::models
