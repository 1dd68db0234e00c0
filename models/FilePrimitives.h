// The careful file steps every part of the model store goes through.
//
// The store's directory is shared by several applications at once and holds
// multi-gigabyte files, so:
//  - no primitive follows a symbolic link where it creates, opens, reads or
//    removes something. Every path is reached from a base directory (the
//    store's root, given as `base`; when none is given, the path's own parent
//    directory), and only the base may be reached through links: every
//    component below it is opened without following one (openat2 with
//    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, otherwise
//    openat with O_NOFOLLOW one component at a time), and the work is done
//    relative to the directory descriptor reached, so a link swapped in
//    mid-walk is never passed through;
//  - every change another process can observe is a single rename: atomicWrite
//    leaves the old or the new content, never a mix and never its temporary
//    file; moveAside takes an item away in one rename before deleting it;
//  - failures are ModelStoreError (mostly unavailable, with a short lower-case
//    text); directory-listing and write failures of the system come through as
//    std::system_error with their errno;
//  - how a path is reached is PathWalk.h; whole trees, DirectoryTree.h;
//    descriptors and the one write loop come from core/FileDescriptor.h;
//  - nothing here keeps state in the process. ModelFileLock is the only
//    coordination between processes: an advisory flock that dies with its
//    holder, so a crash never leaves a stale lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/DirectoryTree.h"
#include "models/ModelManifest.h"
#include "models/PathWalk.h"

namespace ostrevo::models {

// An exclusive whole-file advisory lock. Move-only; destroying it releases the
// lock. Two opens of the same file conflict even within one process.
class ModelFileLock {
 public:
  // Opens (creating, mode 0600, no link followed below base) and tries to
  // lock without waiting. Nothing when another holder has it; unavailable
  // "cannot open lock NAME (errno N)" or "cannot lock NAME (errno N)" otherwise.
  static std::optional<ModelFileLock> tryAcquire(const std::filesystem::path& lockFile,
                                                 const std::filesystem::path& base = {});

  // Polls tryAcquire every `poll` until it succeeds. onWait runs once, before
  // the first wait. No time limit; a stop request ends the wait with
  // CancellationError (also while sleeping).
  static ModelFileLock acquire(const std::filesystem::path& lockFile,
                               std::chrono::milliseconds poll,
                               const std::function<void()>& onWait = {}, std::stop_token stop = {},
                               const std::filesystem::path& base = {});

  ModelFileLock(ModelFileLock&& other) noexcept;
  ModelFileLock& operator=(ModelFileLock&& other) noexcept;
  ModelFileLock(const ModelFileLock&) = delete;
  ModelFileLock& operator=(const ModelFileLock&) = delete;
  ~ModelFileLock();

  // Unlocks and closes; a second call does nothing.
  void release() noexcept;
  int descriptor() const { return descriptor_.get(); }  // -1 once released

 private:
  explicit ModelFileLock(FileDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
  FileDescriptor descriptor_;
};

// fsync, through the seam below. 0, or -1 with errno.
int syncFile(int fd);

// Stand-ins for system calls whose failures a healthy disk never shows, so
// that tests can make them fail. Every member is empty in normal use; a test
// sets them while nothing else runs primitives and clears them afterwards.
struct FileCallSeams {
  std::function<int(int fd)> fsync;  // for syncFile
  // for the reads of sha256File and readSmallFile
  std::function<ssize_t(int fd, void* buffer, size_t size)> read;
  bool withoutOpenat2 = false;  // walk one component at a time even where openat2 exists
};
FileCallSeams& fileCallSeams();

// Replaces target with data through ".NAME.UUID.tmp" in the same directory:
// exclusive create with `mode`, write, fsync, rename. Readers see the old or
// the new content; no temporary file survives a failure. unavailable "cannot
// write NAME" when the temporary file cannot be created (a link on the way
// from base included).
void atomicWrite(std::string_view data, const std::filesystem::path& target, mode_t mode,
                 const std::filesystem::path& base = {});

// Marks a directory as one backup tools skip: a "CACHEDIR.TAG" file with the
// standard signature in it, written only when not already there. unavailable
// "cannot exclude NAME from backup".
void excludeFromBackup(const std::filesystem::path& directory);

// The bytes of a small regular file (at most limit + 1 are read), or nothing
// when nothing is there. invalidRecord NAME when it is not a regular file, is
// larger than limit, cannot be opened, or a link lies on the way from base.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::int64_t limit,
                                         const std::filesystem::path& base = {});

struct FileDigest {
  std::int64_t bytes = 0;
  std::string sha256;  // lowercase hex
};

// Streams a regular file through SHA-256 in 4 MiB chunks; memory use does not
// grow with the file. unsafePath PATH when it is missing, not a regular file
// or behind a link below base; unavailable "cannot read NAME"; CancellationError
// when `stop` is requested (checked after every chunk).
FileDigest sha256File(const std::filesystem::path& path, std::stop_token stop = {},
                      const std::filesystem::path& base = {});

// The file at path must be a regular file of exactly file.bytes with the
// digest file.sha256; otherwise integrity with file.path. sha256File errors
// (cancellation included) pass through.
void verifyFile(const std::filesystem::path& path, const ModelFile& file, std::stop_token stop = {},
                const std::filesystem::path& base = {});

// A new random UUID in its standard uppercase form.
std::string newUuid();
// True for the 8-4-4-4-12 hexadecimal form, either case.
bool isUuid(std::string_view text);

}  // namespace ostrevo::models
