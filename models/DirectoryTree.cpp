#include "models/DirectoryTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "models/FilePrimitives.h"

namespace fs = std::filesystem;

namespace ostrevo::models {

using namespace walk;

namespace {

// Names in a directory, "." and ".." left out. Takes ownership of fd only for
// the listing; the caller's descriptor stays open (a duplicate is read).
std::vector<std::string> listNames(int dirFd, const std::string& display) {
  FileDescriptor copy(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!copy) throwSystem(errno, "cannot list " + display);
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) {
    const int error = errno;
    throwSystem(error, "cannot list " + display);
  }
  copy.release();  // the DIR owns it now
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
  FileDescriptor path(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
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
    FileDescriptor dir(openDirectoryForRemoval(dirFd, name));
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
      FileDescriptor child(
          ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

}  // namespace

fs::path ensureDirectory(const fs::path& targetIn, const fs::path& baseIn) {
  const fs::path target = standardized(targetIn);
  const fs::path base = standardized(baseIn);
  const auto components = componentsBelow(base, target);
  if (!components) throw ModelStoreError::unsafePath(target.string());

  struct stat st {};
  if (::stat(base.c_str(), &st) != 0 && errno == ENOENT) {
    if (!makeDirectories(base))
      throw ModelStoreError::unavailable("cannot create " + lastComponent(base));
  }
  if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw ModelStoreError::unsafePath(base.string());
  if (components->empty()) return target;

  FileDescriptor dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) throw ModelStoreError::unsafePath(base.string());
  fs::path reached = base;
  for (const auto& component : *components) {
    reached /= component;
    if (::fstatat(dir.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (::mkdirat(dir.get(), component.c_str(), 0700) != 0 && errno != EEXIST)
        throw ModelStoreError::unavailable("cannot create " + component + errnoText(errno));
      if (::fstatat(dir.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw ModelStoreError::unsafePath(reached.string());
    }
    if (!S_ISDIR(st.st_mode)) throw ModelStoreError::unsafePath(reached.string());
    FileDescriptor next(
        ::openat(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) throw ModelStoreError::unsafePath(reached.string());
    dir = std::move(next);
  }
  return target;
}

void removeTree(const fs::path& pathIn, const fs::path& base) {
  const Place place = locate(base, pathIn);
  if (place.name.empty())
    throw ModelStoreError::unavailable("cannot remove " + place.path.string());
  FileDescriptor parent = openParent(place);
  if (!parent.valid()) {
    if (missingOnTheWay(errno)) return;  // nothing can be there
    throw ModelStoreError::unavailable("cannot remove " + place.name);
  }
  removeAt(parent.get(), place.name);
}

void moveAside(const fs::path& itemIn, const fs::path& trashIn, const fs::path& base) {
  const Place place = locate(base, itemIn);
  FileDescriptor parent = openParent(place);
  if (!parent.valid()) {
    if (missingOnTheWay(errno)) return;
    throw ModelStoreError::unsafePath(place.path.string());
  }
  struct stat st {};
  if (::fstatat(parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const fs::path trashBase = base.empty() ? standardized(trashIn).parent_path() : base;
  const fs::path trash = ensureDirectory(trashIn, trashBase);
  FileDescriptor trashFd = openBelow(trashBase, trash, O_RDONLY | O_DIRECTORY);
  if (!trashFd.valid()) throw ModelStoreError::unsafePath(trash.string());
  const std::string aside = place.name + "." + newUuid();
  if (::renameat(parent.get(), place.name.c_str(), trashFd.get(), aside.c_str()) != 0)
    throw ModelStoreError::unavailable("cannot move " + place.name + " aside");
  removeAt(trashFd.get(), aside);
}

std::map<std::string, ListedFile> listFileDetails(const fs::path& dirIn, const fs::path& base) {
  const fs::path dir = standardized(dirIn);
  FileDescriptor fd = openBelow(base, dir, O_RDONLY | O_DIRECTORY);
  if (!fd.valid()) {
    if (errno == ELOOP || errno == EXDEV) throw ModelStoreError::unsafePath(dir.string());
    throwSystem(errno, "cannot list " + dir.string());
  }
  std::map<std::string, ListedFile> out;
  listAt(fd.get(), "", dir, 0, out);
  return out;
}

std::map<std::string, mode_t> listFiles(const fs::path& dir, const fs::path& base) {
  std::map<std::string, mode_t> out;
  for (auto& [path, file] : listFileDetails(dir, base))
    out.emplace_hint(out.end(), path, file.type);
  return out;
}

std::vector<std::string> listDirectory(const fs::path& dirIn, const fs::path& base) {
  const fs::path dir = standardized(dirIn);
  FileDescriptor fd = openBelow(base, dir, O_RDONLY | O_DIRECTORY);
  if (!fd.valid()) {
    if (errno == ELOOP || errno == EXDEV) throw ModelStoreError::unsafePath(dir.string());
    throwSystem(errno, "cannot list " + dir.string());
  }
  return listNames(fd.get(), dir.string());
}

}  // namespace ostrevo::models
