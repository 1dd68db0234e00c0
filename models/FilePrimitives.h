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
#include <vector>

#include "models/ModelManifest.h"

namespace ostrevo::models {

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
  int descriptor() const { return descriptor_; }  // -1 once released

 private:
  explicit ModelFileLock(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

// The absolute, lexically normal form of a path, without a trailing "/"
// (the root "/" stays itself).
std::filesystem::path standardized(const std::filesystem::path& path);

// Opens path, which must lie inside base (or be base), with `flags` plus
// O_NOFOLLOW and O_CLOEXEC, walking every component below base without
// following a link. An empty base means the path's parent directory. On
// failure the descriptor is invalid and errno tells why: ENOENT or ENOTDIR
// when something on the way is missing or not a directory, ELOOP when a link
// is on the way or at the end, EXDEV when path is not inside base.
FileDescriptor openBelow(const std::filesystem::path& base, const std::filesystem::path& path,
                         int flags, mode_t mode = 0);

// The one write loop: all of size bytes at the file's position (offset < 0)
// or at offset, retrying interrupted and short writes. False with errno set.
bool writeAll(int fd, const char* data, size_t size, off_t offset = -1);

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

// Creates target and every missing directory between base and target (mode
// 0700), nothing outside base. unsafePath when target is not inside base or a
// component below base is not a real directory (a link counts as not);
// unavailable "cannot create NAME ..." when mkdir fails. The base itself may
// be reached through links and is created with its parents when missing.
// Returns the standardized target.
std::filesystem::path ensureDirectory(const std::filesystem::path& target,
                                      const std::filesystem::path& base);

// Removes a file, a link (never what it points to) or a whole directory tree,
// read-only directories included. A missing path is no error. unavailable
// "cannot remove NAME" (also when a link lies on the way from base);
// listing errors come through as std::system_error.
void removeTree(const std::filesystem::path& path, const std::filesystem::path& base = {});

// Renames item into trash (created below base, or inside the trash's parent
// when no base is given) as NAME.UUID, then removes it there. After the
// rename the item is gone from its place whatever the removal does; a failed
// removal leaves it in the trash and is thrown. A missing item is no error;
// a link on the way from base is unsafePath with the item's path.
void moveAside(const std::filesystem::path& item, const std::filesystem::path& trash,
               const std::filesystem::path& base = {});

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

// Every non-directory below dir, by "/"-joined relative path, with its type
// bits (st_mode & S_IFMT: S_IFREG, S_IFLNK, ...). Links are recorded, never
// entered; hidden names are listed; empty directories leave no trace. Trees
// more than 32 levels deep, and a dir behind a link below base, are refused
// with unsafePath. Listing errors come through as std::system_error.
std::map<std::string, mode_t> listFiles(const std::filesystem::path& dir,
                                        const std::filesystem::path& base = {});

// listFiles with what the same no-follow examination found: the type bits
// and the size of every non-directory below dir. Same refusals and errors.
struct ListedFile {
  mode_t type = 0;
  std::int64_t size = 0;
  friend bool operator==(const ListedFile&, const ListedFile&) = default;
};
std::map<std::string, ListedFile> listFileDetails(const std::filesystem::path& dir,
                                                  const std::filesystem::path& base = {});

// The names in a directory ("." and ".." left out), in the order the system
// gives them. A link at dir or on the way from base is not followed:
// unsafePath with dir's path; listing errors come through as std::system_error.
std::vector<std::string> listDirectory(const std::filesystem::path& dir,
                                       const std::filesystem::path& base = {});

// What a no-follow examination of path finds, reaching it from base as
// openBelow does. Nothing when it is missing or cannot be reached that way.
std::optional<struct stat> statAt(const std::filesystem::path& path,
                                  const std::filesystem::path& base = {});

// The type bits of the item at relative below dir, walking every component
// without following a link (a link on the way means nothing is there).
// Nothing when the item is missing or cannot be reached.
std::optional<struct stat> statBelow(const std::filesystem::path& dir, std::string_view relative);

// A new random UUID in its standard uppercase form.
std::string newUuid();
// True for the 8-4-4-4-12 hexadecimal form, either case.
bool isUuid(std::string_view text);

}  // namespace ostrevo::models
