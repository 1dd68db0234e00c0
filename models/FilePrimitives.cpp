/*
 * Does the model store's file work: locking, creating, removing, listing, reading, hashing and
 * replacing files. A path is split into a base, whose links are followed, and the components below
 * it, which are opened without following links. Operations then act on the last name relative to
 * an open parent descriptor, so a directory swapped for a link meanwhile does not redirect them.
 * The low-level openers report through errno, which the public functions turn into exceptions or
 * empty results. Tests can replace some system calls through the shared fileCallSeams().
 */
#include "models/FilePrimitives.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace ostrevo::models {

namespace {

constexpr size_t kHashChunk = 4194304;

// A trailing slash makes filename() empty, so "/a/b/" is first cut to "/a/b" and gives "b". The
// root directory gives an empty string, which removeTree checks for.
std::string lastComponent(const fs::path& path) {
  fs::path p = path;
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p.filename().string();
}

std::string errnoText(int error) { return " (errno " + std::to_string(error) + ")"; }

using Fd = FileDescriptor;

[[noreturn]] void throwSystem(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Names in a directory, "." and ".." left out. Takes ownership of fd only for
// the listing; the caller's descriptor stays open (a duplicate is read).
std::vector<std::string> listNames(int dirFd, const std::string& display) {
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throwSystem(errno, "cannot list " + display);
  // On success the stream owns the duplicate and closedir closes it. On failure it must be closed
  // by hand, after errno has been saved.
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int error = errno;
    ::close(copy);
    throwSystem(error, "cannot list " + display);
  }
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> guard(dir);
  ::rewinddir(dir);  // the duplicate shares its position with dirFd
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and only an error sets errno, so it
    // has to be cleared before each call.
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
  // O_PATH needs no permission on the directory itself, so even one with mode 0000 can be opened
  // here and then chmod-ed.
  Fd path(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!path.valid()) return -1;
  const std::string proc = "/proc/self/fd/" + std::to_string(path.get());
  ::chmod(proc.c_str(), 0700);
  // Reopens the directory already held rather than its name. A failed chmod is not reported by
  // itself; this open decides. The caller owns the result.
  return ::openat(path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Children go before their directory, because AT_REMOVEDIR takes only an empty one. A link is
// unlinked itself and its target left alone. An entry that is already gone counts as removed, so
// two removers may overlap.
void removeAt(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw ModelStoreError::unavailable("cannot remove " + name);
  }
  if (S_ISDIR(st.st_mode)) {
    Fd dir(openDirectoryForRemoval(dirFd, name));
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

// Records each non-directory under its slash-joined path, so file c in a/b is keyed "a/b/c". Links
// and FIFOs are listed with their own type for the caller to judge. Directories get no entry, so
// an empty one leaves no trace.
void listAt(int dirFd, const std::string& prefix, const fs::path& where, int depth,
            std::map<std::string, ListedFile>& out) {
  // The top directory has depth 0, so 31 nested levels are accepted and the 32nd throws. This also
  // bounds the descriptors held open, since each level keeps its own during the recursion.
  if (depth > 31) throw ModelStoreError::unsafePath(where.string());
  for (const auto& name : listNames(dirFd, where.string())) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // vanished meanwhile
      throwSystem(errno, "cannot examine " + name);
    }
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      Fd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

// The components of path below base, or nothing when path is not inside
// base. Both are standardized first, so "." and ".." never reach the walk.
std::optional<std::vector<std::string>> componentsBelow(const fs::path& base,
                                                        const fs::path& path) {
  // Compares whole components, not characters: /a/bc is not inside /a/b, while /a/b/c below /a
  // gives b and c. Equal paths give an empty list, which is not the same as nothing.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::vector<std::string> components;
  for (; p != path.end(); ++p) components.push_back(p->string());
  return components;
}

// ENOTDIR on the way says either "not a directory" or, for a walk that opened
// with O_NOFOLLOW, "a link": tell the two apart, as openat2 does with ELOOP.
int classifyNotDirectory(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return ELOOP;
  return ENOTDIR;
}

// Opens one component at a time, each relative to the one before, so a link at an inner level
// stops the walk with ELOOP. components must not be empty, and flags must already contain
// O_NOFOLLOW, since the last open uses them as given.
int openWalking(int dirFd, const std::vector<std::string>& components, int flags, mode_t mode) {
  Fd current;
  int at = dirFd;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const int next =
        ::openat(at, components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOTDIR) errno = classifyNotDirectory(at, components[i]);
      return -1;
    }
    current.reset(next);
    at = current.get();
  }
  const int fd = ::openat(at, components.back().c_str(), flags, mode);
  if (fd < 0 && errno == ENOTDIR && (flags & O_DIRECTORY))
    errno = classifyNotDirectory(at, components.back());
  return fd;
}

// Opens the components below dirFd without following a link anywhere.
int openBeneath(int dirFd, const std::vector<std::string>& components, int flags, mode_t mode) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  // openat2 rejects a nonzero mode when nothing is to be created, where openat would ignore it.
  if (!(flags & O_CREAT)) mode = 0;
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
    // The kernel resolves the whole path in one call and refuses links and any step that leaves
    // dirFd.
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

// Where a path sits: the base it is reached from and the components below.
// Without a base the path's parent is the base, so only its last component is
// walked; a path equal to its base is reached from the base's parent, so that
// it has a parent directory to be named in.
struct Place {
  fs::path base;
  std::vector<std::string> components;  // empty: path is not inside base
  fs::path path;
  std::string name;
};

// Base /a and path /a/b/c give components b and c and the name c. If base and path are both /a/b,
// the base becomes /a and the only component is b. A path outside its base keeps an empty list,
// which openParent reports as EXDEV.
Place locate(const fs::path& baseIn, const fs::path& pathIn) {
  Place place;
  place.path = standardized(pathIn);
  place.name = lastComponent(place.path);
  place.base = baseIn.empty() ? place.path.parent_path() : standardized(baseIn);
  if (place.base == place.path) place.base = place.path.parent_path();
  if (auto components = componentsBelow(place.base, place.path)) place.components = *components;
  return place;
}

// Links in the base are followed. O_PATH is enough, because the descriptor only serves as a
// starting point for relative opens.
Fd openBase(const fs::path& base) {
  return Fd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The directory that holds the place's last component, opened for reading.
// Invalid with errno as openBelow sets it.
Fd openParent(const Place& place) {
  if (place.components.empty()) {
    errno = EXDEV;
    return Fd();
  }
  Fd base = openBase(place.base);
  if (!base) return base;
  std::vector<std::string> parent(place.components.begin(), place.components.end() - 1);
  return Fd(openBeneath(base.get(), parent, O_RDONLY | O_DIRECTORY, 0));
}

// ELOOP is not among these: a link on the way is an error, not an absent file.
bool missingOnTheWay(int error) { return error == ENOENT || error == ENOTDIR; }

const char kCacheDirSignature[] = "Signature: 8a477f597d28d172789f06886806bc55";

}  // namespace

// --- descriptors, writes, seams ---------------------------------------------

void FileDescriptor::reset(int fd) noexcept {
  // Resetting to the descriptor already held must not close it, or the object would keep a dead
  // number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int FileDescriptor::close() noexcept {
  const int fd = release();
  return fd < 0 ? 0 : ::close(fd);
}

// One instance serves the whole process. Nothing locks it, so replacements must be in place before
// other threads use these functions.
FileCallSeams& fileCallSeams() {
  static FileCallSeams seams;
  return seams;
}

// A negative offset writes at the descriptor's current position; otherwise pwrite leaves that
// position alone. If 10 bytes go to offset 100 and 4 are taken first, the next call writes 6 at
// 104. On false, errno tells why and part of the data may already be written.
bool writeAll(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    if (offset >= 0) offset += n;
  }
  return true;
}

int syncFile(int fd) {
  const auto& seam = fileCallSeams().fsync;
  return seam ? seam(fd) : ::fsync(fd);
}

// A path equal to its base opens the base itself. A path outside the base gives an invalid
// descriptor and errno EXDEV.
FileDescriptor openBelow(const fs::path& base, const fs::path& pathIn, int flags, mode_t mode) {
  const fs::path path = standardized(pathIn);
  const fs::path from = base.empty() ? path.parent_path() : standardized(base);
  const auto components = componentsBelow(from, path);
  if (!components) {
    errno = EXDEV;
    return Fd();
  }
  Fd baseFd = openBase(from);
  if (!baseFd) return baseFd;
  return Fd(openBeneath(baseFd.get(), *components, flags, mode));
}

// Describes the last component itself, even when it is a link. A missing item and a refused path
// both give nothing, so callers cannot tell them apart.
std::optional<struct stat> statAt(const fs::path& path, const fs::path& base) {
  const Place place = locate(base, path);
  Fd parent = openParent(place);
  struct stat st {};
  if (!parent || ::fstatat(parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return st;
}

// --- ModelFileLock -----------------------------------------------------------

std::optional<ModelFileLock> ModelFileLock::tryAcquire(const fs::path& lockFile,
                                                       const fs::path& base) {
  const std::string name = lastComponent(lockFile);
  Fd fd = openBelow(base, lockFile, O_RDWR | O_CREAT, 0600);
  if (!fd.valid())
    throw ModelStoreError::unavailable("cannot open lock " + name + errnoText(errno));
  // The lock belongs to the open file description, and each call opens the file anew, so two
  // holders in one process exclude each other just as two processes do.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK) return std::nullopt;
    throw ModelStoreError::unavailable("cannot lock " + name + errnoText(error));
  }
  return ModelFileLock(fd.release());
}

// Retries tryAcquire until it succeeds, opening the lock file again each time. onWait runs at most
// once, after the first failed try. A stop request is checked before each try and ends in
// CancellationError.
ModelFileLock ModelFileLock::acquire(const fs::path& lockFile, std::chrono::milliseconds poll,
                                     const std::function<void()>& onWait, std::stop_token stop,
                                     const fs::path& base) {
  bool waited = false;
  std::mutex mutex;
  std::condition_variable_any wake;
  while (true) {
    if (stop.stop_requested()) throw CancellationError();
    if (auto lock = tryAcquire(lockFile, base)) return std::move(*lock);
    if (!waited) {
      waited = true;
      if (onWait) onWait();
    }
    std::unique_lock guard(mutex);
    // The predicate stays false, so this is a sleep of length poll that a stop request cuts short.
    // The mutex guards no data; the wait just requires one.
    wake.wait_for(guard, stop, poll, [] { return false; });
  }
}

ModelFileLock::ModelFileLock(ModelFileLock&& other) noexcept : descriptor_(other.descriptor_) {
  // The moved-from lock must forget the descriptor, or its destructor would unlock and close the
  // file under the new owner.
  other.descriptor_ = -1;
}

ModelFileLock& ModelFileLock::operator=(ModelFileLock&& other) noexcept {
  if (this != &other) {
    release();
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

ModelFileLock::~ModelFileLock() { release(); }

// May be called repeatedly: -1 marks a lock already released or moved away. The lock file stays on
// disk; deleting it could let one process lock the old file while another locks a new one.
void ModelFileLock::release() noexcept {
  if (descriptor_ < 0) return;
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
  descriptor_ = -1;
}

// --- paths and directories ---------------------------------------------------

fs::path standardized(const fs::path& path) {
  // Works on the text and resolves no links: /a/./b/../c/ becomes /a/c. The trailing slash that
  // lexically_normal can leave is cut, so that component comparisons end at a real name; the root
  // keeps its slash.
  fs::path p = path.is_absolute() ? path : fs::absolute(path);
  p = p.lexically_normal();
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p;
}

// Creates missing levels one by one, each through its parent's descriptor, and returns the
// standardized target. Links are followed in the base but refused below it. Existing directories
// keep their mode.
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

  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) throw ModelStoreError::unsafePath(base.string());
  fs::path reached = base;
  for (const auto& component : *components) {
    reached /= component;
    if (::fstatat(dir.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // EEXIST means another creator was faster; the checks that follow judge what is there now.
      if (::mkdirat(dir.get(), component.c_str(), 0700) != 0 && errno != EEXIST)
        throw ModelStoreError::unavailable("cannot create " + component + errnoText(errno));
      if (::fstatat(dir.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw ModelStoreError::unsafePath(reached.string());
    }
    if (!S_ISDIR(st.st_mode)) throw ModelStoreError::unsafePath(reached.string());
    Fd next(
        ::openat(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) throw ModelStoreError::unsafePath(reached.string());
    dir = std::move(next);
  }
  return target;
}

void removeTree(const fs::path& pathIn, const fs::path& base) {
  const Place place = locate(base, pathIn);
  // Only the root directory has an empty name after standardizing, so this refuses to remove it.
  if (place.name.empty())
    throw ModelStoreError::unavailable("cannot remove " + place.path.string());
  Fd parent = openParent(place);
  if (!parent.valid()) {
    if (missingOnTheWay(errno)) return;  // nothing can be there
    throw ModelStoreError::unavailable("cannot remove " + place.name);
  }
  removeAt(parent.get(), place.name);
}

// Renames the item into the trash first and deletes it there, so its old name disappears in one
// step however large the tree is. If the deletion fails, the leftovers stay in the trash. Both
// places must be on one file system, since a rename cannot cross to another.
void moveAside(const fs::path& itemIn, const fs::path& trashIn, const fs::path& base) {
  const Place place = locate(base, itemIn);
  Fd parent = openParent(place);
  if (!parent.valid()) {
    if (missingOnTheWay(errno)) return;
    throw ModelStoreError::unsafePath(place.path.string());
  }
  struct stat st {};
  if (::fstatat(parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const fs::path trashBase = base.empty() ? standardized(trashIn).parent_path() : base;
  const fs::path trash = ensureDirectory(trashIn, trashBase);
  Fd trashFd = openBelow(trashBase, trash, O_RDONLY | O_DIRECTORY);
  if (!trashFd.valid()) throw ModelStoreError::unsafePath(trash.string());
  // The random suffix keeps the item from colliding with a leftover of the same name.
  const std::string aside = place.name + "." + newUuid();
  if (::renameat(parent.get(), place.name.c_str(), trashFd.get(), aside.c_str()) != 0)
    throw ModelStoreError::unavailable("cannot move " + place.name + " aside");
  removeAt(trashFd.get(), aside);
}

// --- files -------------------------------------------------------------------

void atomicWrite(std::string_view data, const fs::path& targetIn, mode_t mode,
                 const fs::path& base) {
  // Readers see either the old content or the whole new one, because the data is finished under a
  // temporary name and then renamed over the target. Using the same directory keeps the rename on
  // one file system.
  const Place place = locate(base, targetIn);
  const std::string& name = place.name;
  Fd dir = openParent(place);
  if (!dir.valid()) throw ModelStoreError::unavailable("cannot write " + name);
  const std::string temp = "." + name + "." + newUuid() + ".tmp";
  Fd fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 mode));
  if (!fd.valid()) throw ModelStoreError::unavailable("cannot write " + name);
  // The error is passed in before unlinkat can change errno. It travels in std::system_error, so a
  // caller can recognise a full disk, for example.
  auto fail = [&](int error) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throwSystem(error, "cannot write " + name);
  };
  if (::fchmod(fd.get(), mode) != 0) fail(errno);  // the umask must not change the mode asked for
  if (!writeAll(fd.get(), data.data(), data.size())) fail(errno);
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (syncFile(fd.get()) != 0) fail(errno);
  if (fd.close() != 0) fail(errno);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throw ModelStoreError::unavailable("cannot replace " + name);
  }
  // The rename itself reaches the disk with the directory; a failure here
  // leaves a correct file that may only be older after a crash.
  ::fsync(dir.get());
}

// Leaves a tag that already starts with the signature as it is, whatever follows; otherwise the
// tag is written anew. The directory must already exist.
void excludeFromBackup(const fs::path& directoryIn) {
  const fs::path directory = standardized(directoryIn);
  const fs::path tag = directory / "CACHEDIR.TAG";
  try {
    auto content = readSmallFile(tag, 4096);
    if (content && content->rfind(kCacheDirSignature, 0) == 0) return;
  } catch (const ModelStoreError&) {
    // unreadable counts as not set
  }
  std::string text = kCacheDirSignature;
  text +=
      "\n# This directory holds the shared model store of Ostrevo applications.\n"
      "# Its files can be downloaded again, so backups may skip it.\n"
      "# For information about cache directory tags see https://bford.info/cachedir/\n";
  try {
    atomicWrite(text, tag, 0644);
  } catch (const std::exception&) {
    throw ModelStoreError::unavailable("cannot exclude " + lastComponent(directory) +
                                       " from backup");
  }
}

// A missing file gives nothing, while a link, another file type, a size above limit or a read
// error throws invalidRecord, so callers can tell absent from damaged. The type is checked again
// after opening, because the name may be swapped in between.
std::optional<std::string> readSmallFile(const fs::path& path, std::int64_t limit,
                                         const fs::path& base) {
  const Place place = locate(base, path);
  const std::string& name = place.name;
  Fd dir = openParent(place);
  if (!dir.valid()) {
    if (missingOnTheWay(errno)) return std::nullopt;
    throw ModelStoreError::invalidRecord(name);
  }
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (missingOnTheWay(errno)) return std::nullopt;
    throw ModelStoreError::invalidRecord(name);
  }
  if (!S_ISREG(st.st_mode) || st.st_size > limit) throw ModelStoreError::invalidRecord(name);
  // O_NONBLOCK: a FIFO swapped in after the check must not hang the open.
  Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) throw ModelStoreError::invalidRecord(name);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw ModelStoreError::invalidRecord(name);
  const size_t cap = static_cast<size_t>(limit < 0 ? 0 : limit) + 1;
  std::string bytes;
  // The spare byte lets the end be seen without growing the buffer: for limit 4096 and a file of
  // 100 bytes, cap is 4097 and the buffer 101. One read can take the 100 bytes and the next
  // returns 0.
  bytes.resize(std::min<size_t>(cap, static_cast<size_t>(st.st_size) + 1));
  size_t used = 0;
  while (used < cap) {
    if (used == bytes.size()) bytes.resize(std::min(cap, bytes.size() * 2 + 1));
    const auto& readSeam = fileCallSeams().read;
    const ssize_t n = readSeam ? readSeam(fd.get(), bytes.data() + used, bytes.size() - used)
                               : ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ModelStoreError::invalidRecord(name);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

// Reads in fixed pieces, so memory use does not depend on the file's size. A missing file, a link
// or another file type throws unsafePath. The stop token is checked after each piece, so
// cancelling waits for the current read.
FileDigest sha256File(const fs::path& pathIn, std::stop_token stop, const fs::path& base) {
  const Place place = locate(base, pathIn);
  const std::string& name = place.name;
  const std::string full = pathIn.string();
  Fd dir = openParent(place);
  if (!dir.valid()) throw ModelStoreError::unsafePath(full);
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    throw ModelStoreError::unsafePath(full);
  Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) throw ModelStoreError::unavailable("cannot read " + name);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw ModelStoreError::unsafePath(full);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw ModelStoreError::unavailable("cannot read " + name);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kHashChunk]);
  const auto& readSeam = fileCallSeams().read;
  std::int64_t count = 0;
  while (true) {
    const ssize_t n = readSeam ? readSeam(fd.get(), buffer.get(), kHashChunk)
                               : ::read(fd.get(), buffer.get(), kHashChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ModelStoreError::unavailable("cannot read " + name);
    }
    if (n == 0) break;
    if (stop.stop_requested()) throw CancellationError();
    if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<size_t>(n)) != 1)
      throw ModelStoreError::unavailable("cannot read " + name);
    if (__builtin_add_overflow(count, static_cast<std::int64_t>(n), &count))
      throw ModelStoreError::unavailable("cannot read " + name);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
    throw ModelStoreError::unavailable("cannot read " + name);
  static const char hex[] = "0123456789abcdef";
  FileDigest result;
  result.bytes = count;
  result.sha256.reserve(length * 2);
  // Writes the high four bits first, in lower case: 0xAF becomes "af". verifyFile compares the
  // text exactly, so expected digests must be lower case too.
  for (unsigned int i = 0; i < length; ++i) {
    result.sha256 += hex[digest[i] >> 4];
    result.sha256 += hex[digest[i] & 0xF];
  }
  return result;
}

// The size is compared first because that is cheap and spares hashing a file that cannot match.
// The bytes actually hashed are compared again, as the file may change in between. Errors from
// sha256File pass through unchanged.
void verifyFile(const fs::path& path, const ModelFile& file, std::stop_token stop,
                const fs::path& base) {
  const auto st = statAt(path, base);
  if (!st || !S_ISREG(st->st_mode) || st->st_size != file.bytes)
    throw ModelStoreError::integrity(file.path);
  const FileDigest digest = sha256File(path, stop, base);
  if (digest.bytes != file.bytes || digest.sha256 != file.sha256)
    throw ModelStoreError::integrity(file.path);
}

std::map<std::string, ListedFile> listFileDetails(const fs::path& dirIn, const fs::path& base) {
  const fs::path dir = standardized(dirIn);
  Fd fd = openBelow(base, dir, O_RDONLY | O_DIRECTORY);
  if (!fd.valid()) {
    // These stand for a link below the base and a path outside it. Other failures, a missing
    // directory included, keep their errno in std::system_error.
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
  Fd fd = openBelow(base, dir, O_RDONLY | O_DIRECTORY);
  if (!fd.valid()) {
    if (errno == ELOOP || errno == EXDEV) throw ModelStoreError::unsafePath(dir.string());
    throwSystem(errno, "cannot list " + dir.string());
  }
  return listNames(fd.get(), dir.string());
}

// relative must be plain: "a//b", "/a", "a/" and any path with a "." or ".." component give
// nothing. For "a/b/c", a and b are opened without following links and c itself is examined, so a
// link there is reported as a link.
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
  for (const auto& component : components)
    if (component.empty() || component == "." || component == "..") return std::nullopt;
  Fd current = openBelow({}, top, O_RDONLY | O_DIRECTORY);
  if (!current.valid()) return std::nullopt;
  const std::string last = components.back();
  components.pop_back();
  Fd parent(openBeneath(current.get(), components, O_RDONLY | O_DIRECTORY, 0));
  struct stat st {};
  if (!parent.valid() || ::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return st;
}

// --- UUIDs -------------------------------------------------------------------

std::string newUuid() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystem(errno, "no random bytes");
    }
    got += static_cast<size_t>(n);
  }
  // Marks a random UUID: the version digit becomes 4 and the variant bits binary 10. In byte 6,
  // 0xAB turns into 0x4B; in byte 8, 0xFF turns into 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char hex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where isUuid
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[bytes[i] >> 4];
    text += hex[bytes[i] & 0xF];
  }
  return text;
}

// Checks the shape only: lower case and other versions pass too, though newUuid writes upper case
// and version 4.
bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace ostrevo::models
