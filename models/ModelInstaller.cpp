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

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Copies a regular file to a new file name in dir (mode 0600) without
// following a link at either end. On any failure the half-written destination
// is removed, so a later install never takes a truncated copy for a partial
// download.
void copyAcrossDevices(const fs::path& source, int dir, const std::string& name,
                       std::stop_token stop) {
  const FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) throwErrno("cannot open " + source.filename().string());
  FileDescriptor out(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throwErrno("cannot create " + name);
  try {
    constexpr size_t kChunk = 64u << 20;
    bool plain = false;  // copy_file_range unsupported here: read and write instead
    std::string buffer;
    for (;;) {
      if (stop.stop_requested()) throw CancellationError();
      ssize_t n = -1;
      if (!plain) {
        n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kChunk, 0);
        if (n < 0 &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
          plain = true;
          buffer.resize(4u << 20);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno("cannot copy " + source.filename().string());
      } else {
        n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno("cannot read " + source.filename().string());
        if (!writeAll(out.get(), buffer.data(), static_cast<size_t>(n)))
          throwErrno("cannot write " + name);
      }
      if (n == 0) break;
    }
    if (syncFile(out.get()) != 0 || out.close() != 0) throwErrno("cannot write " + name);
  } catch (...) {
    ::unlinkat(dir, name.c_str(), 0);
    throw;
  }
}

// The directory that holds path, reached from the store's root without
// following a link; unsafePath when it cannot be reached so.
FileDescriptor openParentDirectory(const fs::path& root, const fs::path& path) {
  FileDescriptor dir = openBelow(root, path.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!dir) throw ModelStoreError::unsafePath(path.parent_path().string());
  return dir;
}

// Sets the mode of a regular file below root, never of what a link points to.
// The file is held by an O_PATH descriptor, which needs no permission on it,
// and changed through that descriptor's /proc entry, which names the file
// itself, so even a file its owner cannot read gets its mode.
void setFileMode(const fs::path& root, const fs::path& path, mode_t mode) {
  const FileDescriptor fd = openBelow(root, path, O_PATH);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::chmod(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), mode);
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
  const fs::path& root = store_.root();
  ModelFileLock lock = ModelFileLock::acquire(
      store_.lockURL(name), kLockPoll,
      [&] {
        if (!reportedWait) report(Phase::waitingForAnotherApp());
        reportedWait = true;
      },
      stop, root);
  // The lock is released by its destructor on every way out from here.

  const fs::path entry = store_.entryURL(manifest_);
  if (statAt(entry, root)) {
    report(Phase::verifying());
    try {
      if (auto verified = store_.verifiedEntry(manifest_, stop)) {
        // The caller records its uses next: keep another application's
        // collection off the entry until then, as for a fresh install.
        store_.freshenEntry(name);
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

  const fs::path partial = ensureDirectory(store_.partialURL(manifest_), root);

  std::set<std::string> pinned;
  for (const auto& file : manifest_.files) pinned.insert(canonicalKey(file.path));
  for (const auto& [relative, type] : listFiles(partial, root)) {
    if (!pinned.count(canonicalKey(relative)) || type != S_IFREG)
      removeTree(partial / relative, root);
  }

  const std::int64_t total = manifest_.totalBytes();
  std::int64_t completed = 0;
  for (const auto& file : manifest_.files) {
    installFile(file, partial, adopting, completed, total, stop);
  }

  report(Phase::verifying());
  if (!ModelStore::entryMatches(partial, manifest_.files, true, root))
    throw ModelStoreError::integrity(name);
  store_.writeEntryRecord(manifest_);
  const FileDescriptor partials = openParentDirectory(root, partial);
  const FileDescriptor rootDir = openParentDirectory(root, entry);
  if (::renameat(partials.get(), name.c_str(), rootDir.get(), name.c_str()) != 0)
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
  const fs::path& root = store_.root();
  const fs::path destination = partial / file.path;
  const std::string destinationName = destination.filename().string();
  ensureDirectory(destination.parent_path(), root);
  const FileDescriptor directory = openParentDirectory(root, destination);

  if (auto source = adopting.find(file.path); source != adopting.end()) {
    struct stat st {};
    if (::lstat(source->second.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw ModelStoreError::unavailable(file.path + " to adopt is not a file");
    removeTree(destination, root);
    if (::renameat(AT_FDCWD, source->second.c_str(), directory.get(), destinationName.c_str()) !=
        0) {
      if (errno != EXDEV)
        throw ModelStoreError::unavailable("cannot adopt " + file.path + " (errno " +
                                           std::to_string(errno) + ")");
      copyAcrossDevices(source->second, directory.get(), destinationName, stop);
      ::unlink(source->second.c_str());
    }
    setFileMode(root, destination, 0600);
  }

  if (auto st = statAt(destination, root);
      st && (!S_ISREG(st->st_mode) || st->st_size > file.bytes)) {
    removeTree(destination, root);
  }

  for (bool downloaded = false;; downloaded = true) {
    const auto st = statAt(destination, root);
    const std::int64_t size = st ? st->st_size : 0;
    if (st && size == file.bytes) {
      try {
        verifyFile(destination, file, stop, root);
      } catch (const ModelStoreError& e) {
        // Only wrong content is thrown away. A hash that was cancelled or
        // could not read says nothing about the bytes, which may be gigabytes
        // the next install only has to hash again.
        if (e.kind() == ModelStoreError::Kind::integrity)
          ::unlinkat(directory.get(), destinationName.c_str(), 0);
        throw;
      }
      setFileMode(root, destination, 0444);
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
    RangedFileDownload download(
        destination, file.bytes,
        [this, before, total](std::int64_t n) { report(Phase::downloading(before + n, total)); },
        root);
    download.run(file.url, configuration_, stop);
  }
}

}  // namespace ostrevo::models
