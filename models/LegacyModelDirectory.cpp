/*
 * Deletes one directory of model files, but only after its whole content has matched a given
 * description. remove() first has an Inspection walk the tree, which reads names and attributes
 * and changes nothing; a thrown Mismatch ends the walk and its text becomes the reason of a kept
 * Outcome. After a complete walk the directory is renamed, deleted under the new name, and the
 * byte total summed on the walk is returned. The order matters: nothing on disk may change before
 * run() has returned.
 */
#include "models/LegacyModelDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "models/FilePrimitives.h"
#include "models/ModelManifest.h"

namespace fs = std::filesystem;

namespace ostrevo::models {

namespace {

// The reason a directory is kept; never leaves this file.
struct Mismatch {
  std::string reason;
};

// Uses lstat, so a link shows up as a link and then fails the S_ISREG and S_ISDIR tests of the
// callers. A failed call gives nullopt, whatever its errno.
std::optional<struct stat> examine(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Names compared by canonical equivalence, like every string of the store.
class NameSet {
 public:
  // Keys are folded once here and each looked-up name is folded in contains(), so both sides of a
  // comparison have the same form.
  explicit NameSet(const std::set<std::string>& names) {
    for (const auto& n : names) keys_.insert(canonicalKey(n));
  }
  bool contains(const std::string& name) const { return keys_.count(canonicalKey(name)) != 0; }

 private:
  std::unordered_set<std::string> keys_;
};

class Inspection {
 public:
  Inspection(const std::map<std::string, std::int64_t>& files,
             const std::set<std::string>& fileDirectories,
             const std::set<std::string>& stagingDirectories,
             const std::set<std::string>& stagingFiles)
      : fileDirectories_(fileDirectories),
        stagingDirectories_(stagingDirectories),
        stagingFiles_(stagingFiles),
        me_(::geteuid()) {
    // The largest listed size also becomes the limit for files in subfolders. With sizes 100 and
    // 700, limit_ ends at 700: a subfolder file of 700 bytes passes and one of 701 does not.
    for (const auto& [name, size] : files) {
      files_[canonicalKey(name)] = size;
      limit_ = std::max(limit_, size);
    }
  }

  // Returns the summed file sizes or throws Mismatch at the first item that does not fit. A name
  // found in files_ is judged as a file and nothing else, so a directory of that name is a
  // mismatch even if it is also a listed folder.
  std::int64_t run(const fs::path& dir) {
    std::int64_t total = 0;
    for (const auto& item : listDirectory(dir)) {
      const auto st = examine(dir / item);
      if (!st || st->st_uid != me_) throw Mismatch{"unreadable " + item};
      if (const auto pinned = files_.find(canonicalKey(item)); pinned != files_.end()) {
        if (!S_ISREG(st->st_mode) || st->st_size > pinned->second)
          throw Mismatch{"unexpected " + item};
        total += st->st_size;
      } else if (fileDirectories_.contains(item) && S_ISDIR(st->st_mode)) {
        total += fileFolder(dir / item, item, nullptr);
      } else if (stagingDirectories_.contains(item) && S_ISDIR(st->st_mode)) {
        // Staging folders are one level deeper: each entry must be a UUID-named directory, and
        // only its files are checked against stagingFiles_.
        for (const auto& entry : listDirectory(dir / item)) {
          const auto inner = examine(dir / item / entry);
          if (!isUuid(entry) || !inner || !S_ISDIR(inner->st_mode))
            throw Mismatch{"unexpected " + item + "/" + entry};
          total += fileFolder(dir / item / entry, item + "/" + entry, &stagingFiles_);
        }
      } else {
        throw Mismatch{"unexpected " + item};
      }
    }
    return total;
  }

 private:
  // A null allowed accepts files of any name. A subdirectory or link fails the regular-file test,
  // so nothing deeper is entered; an empty folder adds 0. prefix only serves the message.
  std::int64_t fileFolder(const fs::path& folder, const std::string& prefix,
                          const NameSet* allowed) {
    std::int64_t total = 0;
    for (const auto& item : listDirectory(folder)) {
      const auto st = examine(folder / item);
      if (!st || !S_ISREG(st->st_mode) || st->st_uid != me_ || st->st_size > limit_ ||
          (allowed != nullptr && !allowed->contains(item)))
        throw Mismatch{"unexpected " + prefix + "/" + item};
      total += st->st_size;
    }
    return total;
  }

  std::unordered_map<std::string, std::int64_t> files_;
  NameSet fileDirectories_;
  NameSet stagingDirectories_;
  NameSet stagingFiles_;
  std::int64_t limit_ = 0;
  uid_t me_;
};

}  // namespace

LegacyModelDirectory::LegacyModelDirectory(const fs::path& parent, std::string name,
                                           std::map<std::string, std::int64_t> files,
                                           std::set<std::string> fileDirectories,
                                           std::set<std::string> stagingDirectories,
                                           std::set<std::string> stagingFiles)
    : parent_(standardized(parent)),
      name_(std::move(name)),
      files_(std::move(files)),
      fileDirectories_(std::move(fileDirectories)),
      stagingDirectories_(std::move(stagingDirectories)),
      stagingFiles_(std::move(stagingFiles)) {}

LegacyModelDirectory::Outcome LegacyModelDirectory::remove() const noexcept {
  try {
    const fs::path dir = directoryURL();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Outcome::absent();
      return Outcome::kept("cannot examine " + name_ + " (errno " + std::to_string(errno) + ")");
    }

    std::int64_t total = 0;
    try {
      if (!S_ISDIR(st.st_mode)) throw Mismatch{"not a directory"};
      if (st.st_uid != ::geteuid()) throw Mismatch{"owned by another user"};
      if (const auto parent = examine(parent_); parent && !S_ISDIR(parent->st_mode))
        throw Mismatch{"parent is not a directory"};
      total = Inspection(files_, fileDirectories_, stagingDirectories_, stagingFiles_).run(dir);
    } catch (const Mismatch& mismatch) {
      return Outcome::kept(mismatch.reason);
    } catch (const std::exception& error) {
      return Outcome::kept(error.what());
    }

    // The new name lies in the same parent, so this is a plain rename and the old name disappears
    // in one step. A later failure leaves the remains under the new name, hence "partly removed".
    const fs::path aside = parent_ / ("." + name_ + ".removing-" + newUuid());
    if (::rename(dir.c_str(), aside.c_str()) != 0)
      return Outcome::kept("could not move aside (errno " + std::to_string(errno) + ")");
    try {
      removeTree(aside);
    } catch (const std::exception& error) {
      return Outcome::kept(std::string("partly removed: ") + error.what());
    }

    try {
      const auto left = listDirectory(parent_);
      // all_of is true for an empty list, so an empty parent goes too. rmdir refuses a directory
      // with content, so a file that arrives after the listing keeps the parent. The outcome stays
      // removed either way.
      if (std::all_of(left.begin(), left.end(), [](const auto& n) { return n == ".DS_Store"; })) {
        for (const auto& n : left) ::unlink((parent_ / n).c_str());
        ::rmdir(parent_.c_str());
      }
    } catch (const std::exception&) {
      // an unlistable parent is simply left
    }
    return Outcome::removed(total);
  } catch (...) {
    return Outcome::kept("unexpected failure");
  }
}

}  // namespace ostrevo::models
