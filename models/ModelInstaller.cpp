#include "models/ModelInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "models/FilePrimitives.h"
#include "models/RangedFileDownload.h"

namespace ostrevo::models {

namespace fs = std::filesystem;

namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(500);

std::optional<struct stat> lstatPath(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Copies a regular file to a new file (mode 0600) without following a link at
// either end. On any failure the half-written destination is removed, so a
// later install never takes a truncated copy for a partial download.
void copyAcrossDevices(const fs::path& source, const fs::path& destination, std::stop_token stop) {
  Fd in;
  in.fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in.fd < 0) throwErrno("cannot open " + source.filename().string());
  Fd out;
  out.fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out.fd < 0) throwErrno("cannot create " + destination.filename().string());
  try {
    constexpr size_t kChunk = 64u << 20;
    bool plain = false;  // copy_file_range unsupported here: read and write instead
    std::string buffer;
    for (;;) {
      if (stop.stop_requested()) throw CancellationError();
      ssize_t n = -1;
      if (!plain) {
        n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, kChunk, 0);
        if (n < 0 &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
          plain = true;
          buffer.resize(4u << 20);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno("cannot copy " + source.filename().string());
      } else {
        n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno("cannot read " + source.filename().string());
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
          const ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<size_t>(n) - done);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) throwErrno("cannot write " + destination.filename().string());
          done += static_cast<size_t>(w);
        }
      }
      if (n == 0) break;
    }
    if (::fsync(out.fd) != 0) throwErrno("cannot write " + destination.filename().string());
  } catch (...) {
    ::unlink(destination.c_str());
    throw;
  }
}

}  // namespace

ModelInstaller::ModelInstaller(ModelStore store, ModelManifest manifest,
                               DownloadConfiguration configuration, OnPhase onPhase)
    : store_(std::move(store)),
      manifest_(std::move(manifest)),
      configuration_(std::move(configuration)),
      onPhase_(std::move(onPhase)) {}

void ModelInstaller::report(const Phase& phase) const {
  if (onPhase_) onPhase_(phase);
}

fs::path ModelInstaller::install(std::stop_token stop) const { return install({}, stop); }

fs::path ModelInstaller::install(const Adoptions& adopting, std::stop_token stop) const {
  report(Phase::checking());
  store_.ensureLayout();

  const std::string name = manifest_.entryName();
  bool reportedWait = false;
  ModelFileLock lock = ModelFileLock::acquire(
      store_.lockURL(name), kLockPoll,
      [&] {
        if (!reportedWait) report(Phase::waitingForAnotherApp());
        reportedWait = true;
      },
      stop);
  // The lock is released by its destructor on every way out from here.

  const fs::path entry = store_.entryURL(manifest_);
  if (lstatPath(entry)) {
    report(Phase::verifying());
    try {
      if (auto verified = store_.verifiedEntry(manifest_, stop)) {
        report(Phase::ready(*verified));
        return *verified;
      }
    } catch (const CancellationError&) {
      throw;
    } catch (...) {
      // Damaged or foreign: replaced below, like a missing one.
    }
    store_.discardEntry(name);
  }

  const fs::path partial = ensureDirectory(store_.partialURL(manifest_), store_.root());

  std::set<std::string> pinned;
  for (const auto& file : manifest_.files) pinned.insert(canonicalKey(file.path));
  for (const auto& [relative, type] : listFiles(partial)) {
    if (!pinned.count(canonicalKey(relative)) || type != S_IFREG) removeTree(partial / relative);
  }

  const std::int64_t total = manifest_.totalBytes();
  std::int64_t completed = 0;
  for (const auto& file : manifest_.files) {
    installFile(file, partial, adopting, completed, total, stop);
  }

  report(Phase::verifying());
  if (!ModelStore::entryMatches(partial, manifest_.files, true))
    throw ModelStoreError::integrity(name);
  store_.writeEntryRecord(manifest_);
  if (::rename(partial.c_str(), entry.c_str()) != 0)
    throw ModelStoreError::unavailable("cannot install " + name + " (errno " +
                                       std::to_string(errno) + ")");
  report(Phase::ready(entry));
  lock.release();
  return entry;
}

void ModelInstaller::installFile(const ModelFile& file, const fs::path& partial,
                                 const Adoptions& adopting, std::int64_t& completed,
                                 std::int64_t total, std::stop_token stop) const {
  if (stop.stop_requested()) throw CancellationError();
  const fs::path destination = partial / file.path;
  ensureDirectory(destination.parent_path(), store_.root());

  if (auto source = adopting.find(file.path); source != adopting.end()) {
    const auto st = lstatPath(source->second);
    if (!st || !S_ISREG(st->st_mode))
      throw ModelStoreError::unavailable(file.path + " to adopt is not a file");
    removeTree(destination);
    if (::rename(source->second.c_str(), destination.c_str()) != 0) {
      if (errno != EXDEV)
        throw ModelStoreError::unavailable("cannot adopt " + file.path + " (errno " +
                                           std::to_string(errno) + ")");
      copyAcrossDevices(source->second, destination, stop);
      ::unlink(source->second.c_str());
    }
    ::chmod(destination.c_str(), 0600);
  }

  if (auto st = lstatPath(destination); st && (!S_ISREG(st->st_mode) || st->st_size > file.bytes)) {
    removeTree(destination);
  }

  for (bool downloaded = false;; downloaded = true) {
    const auto st = lstatPath(destination);
    const std::int64_t size = st ? st->st_size : 0;
    if (st && size == file.bytes) {
      try {
        verifyFile(destination, file, stop);
      } catch (...) {
        ::unlink(destination.c_str());
        throw;
      }
      ::chmod(destination.c_str(), 0444);
      completed += file.bytes;
      report(Phase::downloading(completed, total));
      return;
    }
    if (downloaded) {
      // The download returned without the pinned size on disk: someone else
      // touched the file. Never loop on it.
      throw ModelStoreError::integrity(file.path);
    }
    report(Phase::downloading(completed + size, total));
    const std::int64_t before = completed;
    RangedFileDownload download(destination, file.bytes, [this, before, total](std::int64_t n) {
      report(Phase::downloading(before + n, total));
    });
    download.run(file.url, configuration_, stop);
  }
}

}  // namespace ostrevo::models
