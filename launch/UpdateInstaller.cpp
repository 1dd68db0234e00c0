/*
 * Swaps a new bundle directory for the old one, using child processes to unpack the archive and to
 * start the new executable once as a trial. Both go through one helper that hands back an exit
 * status and the captured stdout. The work happens in a fresh staging folder next to the bundle;
 * once that folder exists, a failure up to and including the exchange deletes it and throws, with
 * the old bundle still in place. After the exchange a failed cleanup is ignored, because the new
 * bundle is already installed.
 */
#include "launch/UpdateInstaller.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace quorvel::launch {
namespace {

namespace fs = std::filesystem;
constexpr const char* kStagingPrefix = ".Quorvel-update-";

// The status stays -1 when the pipe or the spawn fails, and -1 also stands for a child ended by a
// signal, so callers need only compare with 0.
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
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write end has to be closed before the loop below; while it stays open, read could
  // not report end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time is worked
    // out afresh.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    // Output past the cap is still read, so that the child does not block on a full pipe, but it
    // is dropped. The size is tested before the append: at 65535 bytes one more block of up to
    // 4096 is kept, which makes 69631 the most.
    if (result.out.size() < 65536) result.out.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void removeLeftovers(const fs::path& parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    // is_directory follows symbolic links, so is_symlink is asked as well; a link that carries the
    // prefix is left alone.
    if (name.rfind(kStagingPrefix, 0) == 0 && entry.is_directory(ec) && !entry.is_symlink(ec))
      fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

UpdateInstallError::UpdateInstallError(Kind kind, const std::string& detail)
    : std::runtime_error(detail), kind_(kind) {}

bool bundleReplaceable(const std::string& bundleDir) {
  const fs::path bundle = fs::path(bundleDir).lexically_normal();
  return ::access(bundle.c_str(), W_OK) == 0 && ::access(bundle.parent_path().c_str(), W_OK) == 0;
}

std::string runVersion(const std::string& executable) {
  const Run result = run({executable, "--version"}, std::chrono::seconds(30));
  if (result.status != 0)
    throw UpdateInstallError(UpdateInstallError::Kind::badBundle, "the new version does not start");
  // Without a newline find gives npos, and substr then returns the whole output.
  return result.out.substr(0, result.out.find('\n'));
}

void installUpdate(const std::string& bundleDir, const std::string& archivePath,
                   const std::string& expectedVersion,
                   const std::function<void(InstallStep)>& afterStep) {
  using Kind = UpdateInstallError::Kind;
  const fs::path bundle = fs::path(bundleDir).lexically_normal();
  const fs::path parent = bundle.parent_path();
  auto step = [&](InstallStep s) {
    if (afterStep) afterStep(s);
  };
  if (!bundleReplaceable(bundle.string()))
    throw UpdateInstallError(Kind::notWritable,
                             "the folder " + parent.string() + " can’t be changed");
  removeLeftovers(parent);

  std::string pattern = (parent / (std::string(kStagingPrefix) + "XXXXXX")).string();
  // mkdtemp fills in the X's inside pattern itself, so pattern is the real path from here on.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw UpdateInstallError(Kind::notWritable, "cannot make a folder in " + parent.string());
  const fs::path staging = pattern;
  std::error_code ec;
  // Does not return: it deletes the staging folder and throws, so the checks below need no cleanup
  // of their own.
  auto fail = [&](Kind kind, const std::string& detail) {
    fs::remove_all(staging, ec);
    throw UpdateInstallError(kind, detail);
  };
  step(InstallStep::staged);

  // GNU tar recognises gzip and zstd by their bytes; it refuses members that
  // climb out with "..". The archive's signature was checked before this.
  const fs::path unpacked = staging / "bundle";
  // An error here is not looked at, because tar then fails on the absent folder and is reported as
  // unpackFailed.
  fs::create_directory(unpacked, ec);
  if (run({"/usr/bin/tar", "-x", "--no-same-owner", "-f", archivePath, "-C", unpacked.string()},
          std::chrono::seconds(600))
          .status != 0)
    fail(Kind::unpackFailed, "the download could not be unpacked");
  fs::path root = unpacked;
  if (!fs::exists(root / "Quorvel", ec)) {
    // One top-level folder holding the bundle.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(unpacked, ec)) entries.push_back(entry.path());
    // symlink_status does not follow links, so a lone link to a folder elsewhere is not taken as
    // the bundle.
    if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0], ec)))
      root = entries[0];
  }
  const auto status = fs::symlink_status(root / "Quorvel", ec);
  if (!fs::is_regular_file(status)) fail(Kind::badBundle, "the download holds no Quorvel");
  step(InstallStep::unpacked);

  std::string version;
  try {
    version = runVersion((root / "Quorvel").string());
  } catch (const UpdateInstallError& error) {
    // runVersion knows nothing of the staging folder, so its error is thrown again through fail,
    // with the same kind and text.
    fail(error.kind(), error.what());
  }
  // The version may stand anywhere in the line: an output of "Quorvel 1.2.0" satisfies an expected
  // "1.2.0".
  if (version.find(expectedVersion) == std::string::npos)
    fail(Kind::badBundle, "the download is version " + version + ", not " + expectedVersion);
  step(InstallStep::checked);

  // An exchange needs both paths to exist on one filesystem, and when it fails both folders keep
  // their places.
  if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0)
    fail(Kind::swapFailed,
         std::string("the folders could not be exchanged: ") + std::strerror(errno));
  step(InstallStep::swapped);
  // root now holds the old bundle.
  fs::remove_all(staging, ec);
  step(InstallStep::cleaned);
}

}  // namespace quorvel::launch
