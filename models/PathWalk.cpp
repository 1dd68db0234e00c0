/*
 * Turns paths into a base directory plus a list of component names, then opens or examines the
 * item through directory descriptors so that no link below the base is followed. Paths go through
 * standardized first, because componentsBelow compares them name by name. openBeneath does the
 * opening, with one openat2 call where possible and a component-by-component walk otherwise.
 * openBelow and the two stat functions are built on it, and failures travel in errno until the
 * stat functions reduce them to an empty result.
 */
#include "models/PathWalk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

#include "models/FilePrimitives.h"

namespace fs = std::filesystem;

namespace ostrevo::models {

namespace walk {

std::string lastComponent(const fs::path& path) {
  fs::path p = path;
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p.filename().string();
}

[[noreturn]] void throwSystem(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Whole names are compared, so "/a/bc" is not inside "/a/b". Equal paths give an empty list, which
// callers must keep apart from nothing.
std::optional<std::vector<std::string>> componentsBelow(const fs::path& base,
                                                        const fs::path& path) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::vector<std::string> components;
  for (; p != path.end(); ++p) components.push_back(p->string());
  return components;
}

namespace {

// ENOTDIR on the way says either "not a directory" or, for a walk that opened
// with O_NOFOLLOW, "a link": tell the two apart, as openat2 does with ELOOP.
int classifyNotDirectory(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return ELOOP;
  return ENOTDIR;
}

// Needs at least one component; openBeneath deals with the empty list. For a, b, c it opens a and
// b as bare path handles and applies the caller's flags and mode to c alone.
int openWalking(int dirFd, const std::vector<std::string>& components, int flags, mode_t mode) {
  FileDescriptor current;
  int at = dirFd;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const int next =
        ::openat(at, components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOTDIR) errno = classifyNotDirectory(at, components[i]);
      return -1;
    }
    // The previous directory is closed only now, after the next one was opened relative to it; at
    // merely borrows the descriptor current owns.
    current.reset(next);
    at = current.get();
  }
  const int fd = ::openat(at, components.back().c_str(), flags, mode);
  if (fd < 0 && errno == ENOTDIR && (flags & O_DIRECTORY))
    errno = classifyNotDirectory(at, components.back());
  return fd;
}

}  // namespace

int openBeneath(int dirFd, const std::vector<std::string>& components, int flags, mode_t mode) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  // openat2 refuses a nonzero mode without O_CREAT, where openat would ignore it.
  if (!(flags & O_CREAT)) mode = 0;
  // No components means dirFd's own directory, which already exists, so the creation flags are
  // dropped.
  if (components.empty()) return ::openat(dirFd, ".", flags & ~(O_CREAT | O_EXCL), 0);
  if (!fileCallSeams().withoutOpenat2) {
    std::string relative;
    for (const auto& component : components) {
      if (!relative.empty()) relative += '/';
      relative += component;
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd;
    do {
      fd = ::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return static_cast<int>(fd);
    // An older kernel, or a sandbox that filters the call: walk instead. An
    // ENOTDIR is walked again to tell a link at the end from a file.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != ENOTDIR) return -1;
  }
  return openWalking(dirFd, components, flags, mode);
}

Place locate(const fs::path& baseIn, const fs::path& pathIn) {
  Place place;
  place.path = standardized(pathIn);
  place.name = lastComponent(place.path);
  place.base = baseIn.empty() ? place.path.parent_path() : standardized(baseIn);
  // With base and path both "/s", the base becomes "/" and the components hold just "s".
  if (place.base == place.path) place.base = place.path.parent_path();
  // A path outside the base leaves components empty, which openParent reports as EXDEV.
  if (auto components = componentsBelow(place.base, place.path)) place.components = *components;
  return place;
}

namespace {

FileDescriptor openBase(const fs::path& base) {
  return FileDescriptor(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

FileDescriptor openParent(const Place& place) {
  if (place.components.empty()) {
    errno = EXDEV;
    return FileDescriptor();
  }
  FileDescriptor base = openBase(place.base);
  if (!base) return base;
  // For a single component this list is empty, and openBeneath then reopens the base itself as a
  // readable directory.
  std::vector<std::string> parent(place.components.begin(), place.components.end() - 1);
  return FileDescriptor(openBeneath(base.get(), parent, O_RDONLY | O_DIRECTORY, 0));
}

}  // namespace walk

using namespace walk;

fs::path standardized(const fs::path& path) {
  fs::path p = path.is_absolute() ? path : fs::absolute(path);
  // This works on the text alone: "/a/link/../b" becomes "/a/b" wherever link points. A trailing
  // "/" is removed next, as it would otherwise count as an extra empty component.
  p = p.lexically_normal();
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p;
}

FileDescriptor openBelow(const fs::path& base, const fs::path& pathIn, int flags, mode_t mode) {
  const fs::path path = standardized(pathIn);
  const fs::path from = base.empty() ? path.parent_path() : standardized(base);
  const auto components = componentsBelow(from, path);
  if (!components) {
    errno = EXDEV;
    return FileDescriptor();
  }
  FileDescriptor baseFd = openBase(from);
  if (!baseFd) return baseFd;
  return FileDescriptor(openBeneath(baseFd.get(), *components, flags, mode));
}

// A link at the end is described as a link, whereas openBelow fails on it with ELOOP.
std::optional<struct stat> statAt(const fs::path& path, const fs::path& base) {
  const Place place = locate(base, path);
  FileDescriptor parent = openParent(place);
  struct stat st {};
  if (!parent || ::fstatat(parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return st;
}

std::optional<struct stat> statBelow(const fs::path& dir, std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  const fs::path top = standardized(dir);
  std::vector<std::string> components;
  size_t start = 0;
  while (true) {
    const size_t slash = relative.find('/', start);
    components.emplace_back(relative.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "a//b", "/a" and "a/" each produce an empty component and are turned down here, as are "." and
  // "..", so the walk only sees plain names.
  for (const auto& component : components)
    if (component.empty() || component == "." || component == "..") return std::nullopt;
  // The empty base makes dir's parent the starting point, so dir itself must not be a link, though
  // its ancestors may be.
  FileDescriptor current = openBelow({}, top, O_RDONLY | O_DIRECTORY);
  if (!current.valid()) return std::nullopt;
  const std::string last = components.back();
  components.pop_back();
  FileDescriptor parent(openBeneath(current.get(), components, O_RDONLY | O_DIRECTORY, 0));
  struct stat st {};
  if (!parent.valid() || ::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return st;
}

}  // namespace ostrevo::models
