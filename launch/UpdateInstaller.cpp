/*
 * Replaces the bundle folder with a release archive, working beside it so that the last step is a
 * single exchange of folders. installUpdate sets the order: compare versions, test write access,
 * stage, unpack, check the result, exchange, remove. unpackRelease creates the files relative to
 * open folder descriptors, taking names through memberComponents and openParent, and judges
 * symbolic links after the members are written. The helpers throw UpdateInstallError, and once a
 * staging folder exists installUpdate removes it before passing the error on.
 */
#include "launch/UpdateInstaller.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/FileDescriptor.h"
#include "launch/UpdateFeed.h"

extern char** environ;

namespace quorvel::launch {
namespace {

namespace fs = std::filesystem;
// installUpdate names its folder with this and removeLeftovers finds old ones by it, so both must
// use the same text.
constexpr const char* kStagingPrefix = ".Quorvel-update-";

// status is the exit code, or -1 when the program was not started or was ended by a signal, as
// happens past the limit.
struct Run {
  int status = -1;
  std::string out;
};

// Runs argv with stdin from /dev/null, collecting stdout; ends it after the
// limit.
Run run(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  Run result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made as descriptor 1 loses close-on-exec, so the child keeps it while both original
  // pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  // The time left is worked out anew on each turn, so slow output earns no extra time: 12 s into a
  // 30 s limit, poll() waits at most 18 s. The end of output shows only because the parent closed
  // its own write end above.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    // Past 64 KiB output is still read but dropped, so a talkative child neither fills memory nor
    // blocks on a full pipe. The test precedes the append, so out can end up to 4095 bytes over.
    if (result.out.size() < 65536) result.out.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

constexpr const char* kUnpackFailed = "the download could not be unpacked";

[[noreturn]] void refuseArchive() {
  throw UpdateInstallError(UpdateInstallError::Kind::unpackFailed, kUnpackFailed);
}

using core::FileDescriptor;

// A member's name as its components: relative, no "..", "." dropped. None
// for anything else.
std::optional<std::vector<std::string>> memberComponents(const char* name) {
  // "./Resources//info.json" gives {"Resources", "info.json"}; "./" gives an empty list, which
  // unpackRelease takes as the bundle folder. ".." is refused even in "a/../b", so later code can
  // treat each part as a plain child name.
  if (name == nullptr || *name == '\0' || *name == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest = name;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// The folder that holds the member's last component, made where missing;
// never through a link.
FileDescriptor openParent(int root, const std::vector<std::string>& parts) {
  FileDescriptor dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_NOFOLLOW covers only the last component of a path, so folders are opened one at a time,
    // each relative to the one before. A link among them, even one made by an earlier member,
    // refuses the archive.
    int next =
        ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0) refuseArchive();
      next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) refuseArchive();
    dir = FileDescriptor(next);
  }
  return dir;
}

// O_EXCL makes a member listed twice refuse the archive instead of replacing the first. The real
// mode is set last, through fchmod(), which the umask does not alter.
void writeMember(archive* in, archive_entry* entry, int dir, const std::string& name, mode_t mode) {
  FileDescriptor out(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) refuseArchive();
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    // offset places each block: 4096 bytes at 0 and 4096 at 8192 give a file of 12288 bytes, which
    // ftruncate() below extends to 16384 if that is the listed size.
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) refuseArchive();
    // Sparse members come as blocks with holes between them.
    if (!core::writeAll(out.get(), static_cast<const char*>(block), size,
                        static_cast<off_t>(offset)))
      refuseArchive();
  }
  // A hole at the end is only a length.
  if (archive_entry_size_is_set(entry) &&
      ::ftruncate(out.get(), static_cast<off_t>(archive_entry_size(entry))) != 0)
    refuseArchive();
  if (::fchmod(out.get(), mode) != 0) refuseArchive();
}

// Whether the link at `path` (below root, made by us) resolves to something
// that exists inside root. Walks the name a component at a time: the
// resolved part holds no links, so ".." on it is its real parent.
bool resolvesInside(int root, const std::string& path) {
  // pending holds the components still to walk, resolved the real path so far. For "lib/a"
  // pointing to "../b", the walk reaches {lib, a}, drops a, queues ".." and "b", and ends at {b}.
  // With "../../b" the second ".." finds resolved empty and the link is refused.
  std::deque<std::string> pending;
  auto push = [&](std::string_view name, bool front) {
    std::vector<std::string> parts;
    while (!name.empty()) {
      const size_t slash = name.find('/');
      parts.emplace_back(name.substr(0, slash));
      name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    }
    if (front)
      pending.insert(pending.begin(), parts.begin(), parts.end());
    else
      pending.insert(pending.end(), parts.begin(), parts.end());
  };
  push(path, false);
  std::vector<std::string> resolved;
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (resolved.empty()) return false;  // above the bundle
      resolved.pop_back();
      continue;
    }
    resolved.push_back(part);
    const std::string at = joined(resolved, resolved.size());
    struct stat st {};
    if (::fstatat(root, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;  // dangling
    if (S_ISLNK(st.st_mode)) {
      // Counted over the whole walk, so links that point at each other end it: 40 are followed,
      // the 41st refuses.
      if (++links > 40) return false;
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(root, at.c_str(), target.data(), target.size());
      // readlinkat() cuts a long target without an error, so one that fills the buffer may be
      // incomplete.
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) return false;
      target.resize(static_cast<size_t>(n));
      if (target[0] == '/') return false;
      // A target is relative to the folder holding the link, so the link's own name goes first.
      resolved.pop_back();
      push(target, true);
    } else if (!S_ISDIR(st.st_mode) && !pending.empty()) {
      return false;
    }
  }
  return true;
}

// Must run before mkdtemp(), or it would delete the new staging folder too. Errors are ignored: a
// folder that cannot be removed stays.
void removeLeftovers(const fs::path& parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kStagingPrefix, 0) == 0 && entry.is_directory(ec) && !entry.is_symlink(ec))
      fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

void unpackRelease(const std::string& archivePath, const std::string& into) {
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  if (!in) refuseArchive();
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_zstd(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
    refuseArchive();
  const FileDescriptor root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) refuseArchive();
  std::vector<std::string> links;
  archive_entry* entry = nullptr;
  int r;
  while ((r = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
    const auto parts = memberComponents(archive_entry_pathname(entry));
    if (!parts || archive_entry_hardlink(entry) != nullptr) refuseArchive();
    const mode_t type = archive_entry_filetype(entry);
    // Permission bits only: no setuid, setgid or sticky bit survives.
    const mode_t mode = archive_entry_perm(entry) & 0777;
    if (parts->empty()) {
      if (type == AE_IFDIR) continue;  // "./", the bundle folder itself
      refuseArchive();
    }
    const FileDescriptor parent = openParent(root.get(), *parts);
    const std::string& name = parts->back();
    if (type == AE_IFDIR) {
      // An existing folder is one made on the way to an earlier member.
      struct stat st {};
      // Owner access is added so members can still be written below a folder listed as 0555, which
      // becomes 0755. The type is checked before fchmodat(), which would follow a link of that
      // name.
      if ((::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) ||
          ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode) || ::fchmodat(parent.get(), name.c_str(), mode | 0700, 0) != 0)
        refuseArchive();
    } else if (type == AE_IFREG) {
      writeMember(in.get(), entry, parent.get(), name, mode);
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || *target == '\0' || *target == '/' ||
          ::symlinkat(target, parent.get(), name.c_str()) != 0)
        refuseArchive();
      links.push_back(joined(*parts, parts->size()));
    } else {
      refuseArchive();  // devices, FIFOs, sockets
    }
  }
  if (r != ARCHIVE_EOF) refuseArchive();
  // Checked once everything is there: a link may point at a later member.
  for (const std::string& link : links)
    if (!resolvesInside(root.get(), link)) refuseArchive();
}

UpdateInstallError::UpdateInstallError(Kind kind, const std::string& detail)
    : std::runtime_error(detail), kind_(kind) {}

bool bundleReplaceable(const std::string& bundleDir) {
  // The parent must be writable for staging and the exchange, the bundle folder for emptying it
  // afterwards. The answer can change later, so installUpdate still handles failures of the steps
  // themselves.
  const fs::path bundle = fs::path(bundleDir).lexically_normal();
  return ::access(bundle.c_str(), W_OK) == 0 && ::access(bundle.parent_path().c_str(), W_OK) == 0;
}

std::string runVersion(const std::string& executable) {
  const Run result = run({executable, "--version"}, std::chrono::seconds(30));
  if (result.status != 0)
    throw UpdateInstallError(UpdateInstallError::Kind::badBundle, "the new version does not start");
  // Without a newline the whole output is taken; no output gives an empty string, which
  // installUpdate refuses.
  return result.out.substr(0, result.out.find('\n'));
}

void installUpdate(const std::string& bundleDir, const std::string& archivePath,
                   const std::string& expectedVersion, const std::string& currentVersion,
                   const std::function<void(InstallStep)>& afterStep) {
  using Kind = UpdateInstallError::Kind;
  const fs::path bundle = fs::path(bundleDir).lexically_normal();
  const fs::path parent = bundle.parent_path();
  auto step = [&](InstallStep s) {
    if (afterStep) afterStep(s);
  };
  // The signature covers the archive's bytes, not the version the feed
  // lists it under: an older signed release offered as a newer one stops here.
  if (compareVersions(expectedVersion, currentVersion) <= 0)
    throw UpdateInstallError(
        Kind::badBundle,
        "version " + expectedVersion + " is not newer than the running " + currentVersion);
  if (!bundleReplaceable(bundle.string()))
    throw UpdateInstallError(Kind::notWritable,
                             "the folder " + parent.string() + " can’t be changed");
  removeLeftovers(parent);

  std::string pattern = (parent / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw UpdateInstallError(Kind::notWritable, "cannot make a folder in " + parent.string());
  const fs::path staging = pattern;
  std::error_code ec;
  // Replaces a plain throw from here on, so the staging folder goes with the error. The code after
  // each call relies on it never returning: named is dereferenced right after its test.
  auto fail = [&](Kind kind, const std::string& detail) {
    fs::remove_all(staging, ec);
    throw UpdateInstallError(kind, detail);
  };
  step(InstallStep::staged);

  const fs::path unpacked = staging / "bundle";
  fs::create_directory(unpacked, ec);
  try {
    unpackRelease(archivePath, unpacked.string());
  } catch (const UpdateInstallError& error) {
    fail(error.kind(), error.what());
  }
  fs::path root = unpacked;
  // A lone folder "Quorvel-1.2.0" becomes root; with two entries root stays at the top and the
  // test below refuses the download.
  if (!fs::exists(fs::symlink_status(root / "Quorvel", ec))) {
    // One top-level folder holding the bundle.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(unpacked, ec)) entries.push_back(entry.path());
    if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0], ec)))
      root = entries[0];
  }
  const auto status = fs::symlink_status(root / "Quorvel", ec);
  if (!fs::is_regular_file(status)) fail(Kind::badBundle, "the download holds no Quorvel");
  step(InstallStep::unpacked);

  // The bundle says which version it is in two places; both must be exactly
  // the one offered.
  std::optional<std::string> named;
  {
    std::ifstream in(root / "Resources" / "info.json");
    // Parsing does not throw here: a missing or broken file gives a value that is no object, and
    // named stays empty.
    const nlohmann::json info = nlohmann::json::parse(in, nullptr, false);
    if (info.is_object() && info.contains("bundleVersion") && info["bundleVersion"].is_string())
      named = info["bundleVersion"].get<std::string>();
  }
  if (!named) fail(Kind::badBundle, "the download names no version");
  // Compared as text, more strictly than compareVersions(): a bundle saying "1.2" does not match
  // an offered "1.2.0".
  if (*named != expectedVersion)
    fail(Kind::badBundle, "the download is version " + *named + ", not " + expectedVersion);
  std::string version;
  try {
    // The new program is run before the exchange, so a release that cannot start leaves the old
    // bundle in place.
    version = runVersion((root / "Quorvel").string());
  } catch (const UpdateInstallError& error) {
    fail(error.kind(), error.what());
  }
  if (version != "Quorvel " + expectedVersion)
    fail(Kind::badBundle, "the download says “" + version + "”, not Quorvel " + expectedVersion);
  step(InstallStep::checked);

  // Afterwards bundle names the new folder and root the old one. On failure errno goes into the
  // message before fail() removes files, which could change it.
  if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0)
    fail(Kind::swapFailed,
         std::string("the folders could not be exchanged: ") + std::strerror(errno));
  step(InstallStep::swapped);
  // root now holds the old bundle.
  fs::remove_all(staging, ec);
  // Reached even if the removal failed, since the new bundle is already in place.
  step(InstallStep::cleaned);
}

}  // namespace quorvel::launch
