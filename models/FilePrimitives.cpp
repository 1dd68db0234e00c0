#include "models/FilePrimitives.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/RandomBytes.h"

namespace fs = std::filesystem;

namespace ostrevo::models {

using namespace walk;

namespace {

constexpr size_t kHashChunk = 4194304;

const char kCacheDirSignature[] = "Signature: 8a477f597d28d172789f06886806bc55";

}  // namespace

// One instance serves the whole process. Nothing locks it, so replacements must be in place before
// other threads use these functions.
FileCallSeams& fileCallSeams() {
  static FileCallSeams seams;
  return seams;
}

int syncFile(int fd) {
  const auto& seam = fileCallSeams().fsync;
  return seam ? seam(fd) : ::fsync(fd);
}

// --- ModelFileLock -----------------------------------------------------------

std::optional<ModelFileLock> ModelFileLock::tryAcquire(const fs::path& lockFile,
                                                       const fs::path& base) {
  const std::string name = lastComponent(lockFile);
  FileDescriptor fd = openBelow(base, lockFile, O_RDWR | O_CREAT, 0600);
  if (!fd.valid())
    throw ModelStoreError::unavailable("cannot open lock " + name + errnoText(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK) return std::nullopt;
    throw ModelStoreError::unavailable("cannot lock " + name + errnoText(error));
  }
  return ModelFileLock(std::move(fd));
}

// Retries tryAcquire until it succeeds, opening the lock file again each time. onWait runs at most
// once, after the first failed try. A stop request is checked before each try and ends in
// CancellationError.
ModelFileLock ModelFileLock::acquire(const fs::path& lockFile, std::chrono::milliseconds poll,
                                     const std::function<void()>& onWait, std::stop_token stop,
                                     const fs::path& base) {
  bool waited = false;
  std::mutex mutex;
  std::condition_variable_any wake;
  while (true) {
    if (stop.stop_requested()) throw CancellationError();
    if (auto lock = tryAcquire(lockFile, base)) return std::move(*lock);
    if (!waited) {
      waited = true;
      if (onWait) onWait();
    }
    std::unique_lock guard(mutex);
    // The predicate stays false, so this is a sleep of length poll that a stop request cuts short.
    // The mutex guards no data; the wait just requires one.
    wake.wait_for(guard, stop, poll, [] { return false; });
  }
}

ModelFileLock::ModelFileLock(ModelFileLock&& other) noexcept = default;

ModelFileLock& ModelFileLock::operator=(ModelFileLock&& other) noexcept {
  if (this != &other) {
    release();
    descriptor_ = std::move(other.descriptor_);
  }
  return *this;
}

ModelFileLock::~ModelFileLock() { release(); }

void ModelFileLock::release() noexcept {
  if (!descriptor_) return;
  ::flock(descriptor_.get(), LOCK_UN);
  descriptor_.reset();
}

// --- files -------------------------------------------------------------------

void atomicWrite(std::string_view data, const fs::path& targetIn, mode_t mode,
                 const fs::path& base) {
  const Place place = locate(base, targetIn);
  const std::string& name = place.name;
  FileDescriptor dir = openParent(place);
  if (!dir.valid()) throw ModelStoreError::unavailable("cannot write " + name);
  const std::string temp = "." + name + "." + newUuid() + ".tmp";
  FileDescriptor fd(::openat(dir.get(), temp.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) throw ModelStoreError::unavailable("cannot write " + name);
  auto fail = [&](int error) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throwSystem(error, "cannot write " + name);
  };
  if (::fchmod(fd.get(), mode) != 0) fail(errno);  // the umask must not change the mode asked for
  if (!writeAll(fd.get(), data.data(), data.size())) fail(errno);
  if (syncFile(fd.get()) != 0) fail(errno);
  if (fd.close() != 0) fail(errno);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throw ModelStoreError::unavailable("cannot replace " + name);
  }
  // The rename itself reaches the disk with the directory; a failure here
  // leaves a correct file that may only be older after a crash.
  ::fsync(dir.get());
}

// Leaves a tag that already starts with the signature as it is, whatever follows; otherwise the
// tag is written anew. The directory must already exist.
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

std::optional<std::string> readSmallFile(const fs::path& path, std::int64_t limit,
                                         const fs::path& base) {
  const Place place = locate(base, path);
  const std::string& name = place.name;
  FileDescriptor dir = openParent(place);
  if (!dir.valid()) {
    if (missingOnTheWay(errno)) return std::nullopt;
    throw ModelStoreError::invalidRecord(name);
  }
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (missingOnTheWay(errno)) return std::nullopt;
    throw ModelStoreError::invalidRecord(name);
  }
  if (!S_ISREG(st.st_mode) || st.st_size > limit) throw ModelStoreError::invalidRecord(name);
  // O_NONBLOCK: a FIFO swapped in after the check must not hang the open.
  FileDescriptor fd(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) throw ModelStoreError::invalidRecord(name);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw ModelStoreError::invalidRecord(name);
  const size_t cap = static_cast<size_t>(limit < 0 ? 0 : limit) + 1;
  std::string bytes;
  bytes.resize(std::min<size_t>(cap, static_cast<size_t>(st.st_size) + 1));
  size_t used = 0;
  while (used < cap) {
    if (used == bytes.size()) bytes.resize(std::min(cap, bytes.size() * 2 + 1));
    const auto& readSeam = fileCallSeams().read;
    const ssize_t n = readSeam ? readSeam(fd.get(), bytes.data() + used, bytes.size() - used)
                               : ::read(fd.get(), bytes.data() + used, bytes.size() - used);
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

FileDigest sha256File(const fs::path& pathIn, std::stop_token stop, const fs::path& base) {
  const Place place = locate(base, pathIn);
  const std::string& name = place.name;
  const std::string full = pathIn.string();
  FileDescriptor dir = openParent(place);
  if (!dir.valid()) throw ModelStoreError::unsafePath(full);
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    throw ModelStoreError::unsafePath(full);
  FileDescriptor fd(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) throw ModelStoreError::unavailable("cannot read " + name);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw ModelStoreError::unsafePath(full);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw ModelStoreError::unavailable("cannot read " + name);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kHashChunk]);
  const auto& readSeam = fileCallSeams().read;
  std::int64_t count = 0;
  while (true) {
    const ssize_t n = readSeam ? readSeam(fd.get(), buffer.get(), kHashChunk)
                               : ::read(fd.get(), buffer.get(), kHashChunk);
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
  FileDigest result;
  result.bytes = count;
  result.sha256 = quorvel::core::hexText(digest, length);
  return result;
}

// The size is compared first because that is cheap and spares hashing a file that cannot match.
// The bytes actually hashed are compared again, as the file may change in between. Errors from
// sha256File pass through unchanged.
void verifyFile(const fs::path& path, const ModelFile& file, std::stop_token stop,
                const fs::path& base) {
  const auto st = statAt(path, base);
  if (!st || !S_ISREG(st->st_mode) || st->st_size != file.bytes)
    throw ModelStoreError::integrity(file.path);
  const FileDigest digest = sha256File(path, stop, base);
  if (digest.bytes != file.bytes || digest.sha256 != file.sha256)
    throw ModelStoreError::integrity(file.path);
}

// --- UUIDs -------------------------------------------------------------------

std::string newUuid() {
  unsigned char bytes[16];
  if (!quorvel::core::fillRandomBytes(bytes, sizeof bytes)) throwSystem(errno, "no random bytes");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  const std::string hex =
      quorvel::core::hexText(bytes, sizeof bytes, quorvel::core::HexLetters::upper);
  // 8-4-4-4-12 digits.
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

// Checks the shape only: lower case and other versions pass too, though newUuid writes upper case
// and version 4.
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
