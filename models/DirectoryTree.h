// Whole directories in the model store: creating the way down to one,
// removing or moving aside a tree, and listing what a tree holds. Part of the
// file primitives (FilePrimitives.h), whose rules hold here: nothing is
// reached through a link below the base (PathWalk.h), the short texts of
// ModelStoreError say what failed, and listing failures of the system come
// through as std::system_error with their errno.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ostrevo::models {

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

}  // namespace ostrevo::models
