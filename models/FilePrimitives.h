// The careful file steps every part of the model store goes through.
//
// The store's directory is shared by several applications at once and holds
// multi-gigabyte files, so:
//  - no primitive follows a symbolic link where it creates, opens, reads or
//    removes something (the one exception: the base of ensureDirectory). Below
//    a given path the work is done relative to directory descriptors
//    (openat/fstatat/mkdirat/unlinkat with O_NOFOLLOW), so a link swapped in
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

// An exclusive whole-file advisory lock. Move-only; destroying it releases the
// lock. Two opens of the same file conflict even within one process.
class ModelFileLock {
 public:
  // Opens (creating, mode 0600, no link followed) and tries to lock without
  // waiting. Nothing when another holder has it; unavailable "cannot open lock
  // NAME (errno N)" or "cannot lock NAME (errno N)" otherwise.
  static std::optional<ModelFileLock> tryAcquire(const std::filesystem::path& lockFile);

  // Polls tryAcquire every `poll` until it succeeds. onWait runs once, before
  // the first wait. No time limit; a stop request ends the wait with
  // CancellationError (also while sleeping).
  static ModelFileLock acquire(const std::filesystem::path& lockFile,
                               std::chrono::milliseconds poll,
                               const std::function<void()>& onWait = {}, std::stop_token stop = {});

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
// "cannot remove NAME"; listing errors come through as std::system_error.
void removeTree(const std::filesystem::path& path);

// Renames item into trash (created inside its parent when missing) as
// NAME.UUID, then removes it there. After the rename the item is gone from its
// place whatever the removal does; a failed removal leaves it in the trash and
// is thrown. A missing item is no error.
void moveAside(const std::filesystem::path& item, const std::filesystem::path& trash);

// Replaces target with data through ".NAME.UUID.tmp" in the same directory:
// exclusive create with `mode`, write, fsync, rename. Readers see the old or
// the new content; no temporary file survives a failure.
void atomicWrite(std::string_view data, const std::filesystem::path& target, mode_t mode);

// Marks a directory as one backup tools skip: a "CACHEDIR.TAG" file with the
// standard signature in it, written only when not already there. unavailable
// "cannot exclude NAME from backup".
void excludeFromBackup(const std::filesystem::path& directory);

// The bytes of a small regular file (at most limit + 1 are read), or nothing
// when nothing is there. invalidRecord NAME when it is not a regular file, is
// larger than limit, or cannot be opened.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::int64_t limit);

struct FileDigest {
  std::int64_t bytes = 0;
  std::string sha256;  // lowercase hex
};

// Streams a regular file through SHA-256 in 4 MiB chunks; memory use does not
// grow with the file. unsafePath PATH when it is missing or not a regular
// file; unavailable "cannot read NAME"; CancellationError when `stop` is
// requested (checked after every chunk).
FileDigest sha256File(const std::filesystem::path& path, std::stop_token stop = {});

// The file at path must be a regular file of exactly file.bytes with the
// digest file.sha256; otherwise integrity with file.path. sha256File errors
// (cancellation included) pass through.
void verifyFile(const std::filesystem::path& path, const ModelFile& file,
                std::stop_token stop = {});

// Every non-directory below dir, by "/"-joined relative path, with its type
// bits (st_mode & S_IFMT: S_IFREG, S_IFLNK, ...). Links are recorded, never
// entered; hidden names are listed; empty directories leave no trace. Trees
// more than 32 levels deep are refused with unsafePath. Listing errors come
// through as std::system_error.
std::map<std::string, mode_t> listFiles(const std::filesystem::path& dir);

// listFiles with what the same no-follow examination found: the type bits
// and the size of every non-directory below dir. Same refusals and errors.
struct ListedFile {
  mode_t type = 0;
  std::int64_t size = 0;
  friend bool operator==(const ListedFile&, const ListedFile&) = default;
};
std::map<std::string, ListedFile> listFileDetails(const std::filesystem::path& dir);

// The names in a directory ("." and ".." left out), in the order the system
// gives them. A link at dir is not followed (the listing fails); listing
// errors come through as std::system_error.
std::vector<std::string> listDirectory(const std::filesystem::path& dir);

// The type bits of the item at relative below dir, walking every component
// without following a link (a link on the way means nothing is there).
// Nothing when the item is missing or cannot be reached.
std::optional<struct stat> statBelow(const std::filesystem::path& dir, std::string_view relative);

// A new random UUID in its standard uppercase form.
std::string newUuid();
// True for the 8-4-4-4-12 hexadecimal form, either case.
bool isUuid(std::string_view text);

}  // namespace ostrevo::models
