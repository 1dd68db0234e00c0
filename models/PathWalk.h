// How the file primitives (FilePrimitives.h) reach a path without following a
// symbolic link: from a base directory (the store's root, or the path's own
// parent when none is given), every component below it opened with no link
// followed (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the
// kernel has it, otherwise openat with O_NOFOLLOW one component at a time).
// Only the base itself may be reached through links.
//
// Failures are errno values here, never exceptions: the callers choose the
// error their own contract names.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/FileDescriptor.h"

namespace ostrevo::models {

// Descriptors are owned and written the one way the program has.
using quorvel::core::FileDescriptor;
using quorvel::core::writeAll;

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

// What a no-follow examination of path finds, reaching it from base as
// openBelow does. Nothing when it is missing or cannot be reached that way.
std::optional<struct stat> statAt(const std::filesystem::path& path,
                                  const std::filesystem::path& base = {});

// The type bits of the item at relative below dir, walking every component
// without following a link (a link on the way means nothing is there).
// Nothing when the item is missing or cannot be reached.
std::optional<struct stat> statBelow(const std::filesystem::path& dir, std::string_view relative);

// The steps the primitives' own files share; not for other callers.
namespace walk {

// The name a path ends in, a trailing "/" ignored.
std::string lastComponent(const std::filesystem::path& path);

// The components of path below base, or nothing when path is not inside
// base. Both must be standardized, so "." and ".." never reach the walk.
std::optional<std::vector<std::string>> componentsBelow(const std::filesystem::path& base,
                                                        const std::filesystem::path& path);

// Opens the components below dirFd without following a link anywhere
// (O_NOFOLLOW and O_CLOEXEC added). -1 with errno on failure.
int openBeneath(int dirFd, const std::vector<std::string>& components, int flags, mode_t mode);

// Where a path sits: the base it is reached from and the components below.
// Without a base the path's parent is the base, so only its last component is
// walked; a path equal to its base is reached from the base's parent, so that
// it has a parent directory to be named in.
struct Place {
  std::filesystem::path base;
  std::vector<std::string> components;  // empty: path is not inside base
  std::filesystem::path path;
  std::string name;
};
Place locate(const std::filesystem::path& base, const std::filesystem::path& path);

// The directory that holds the place's last component, opened for reading.
// Invalid with errno as openBelow sets it.
FileDescriptor openParent(const Place& place);

// Whether an errno of the walk means that nothing can be at the path.
inline bool missingOnTheWay(int error) { return error == ENOENT || error == ENOTDIR; }

// " (errno N)", for the short texts of unavailable errors.
inline std::string errnoText(int error) { return " (errno " + std::to_string(error) + ")"; }

[[noreturn]] void throwSystem(int error, const std::string& what);

}  // namespace walk

}  // namespace ostrevo::models
