#include "models/LlamaServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "models/LlamaServerError.h"
#include "models/LlamaServerEvents.h"
#include "models/ModelManifest.h"
#include "models/PathWalk.h"

namespace ostrevo::models {

namespace fs = std::filesystem;
using quorvel::core::FileDescriptor;
using std::chrono::milliseconds;

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr size_t kLogTailBytes = 2000;

std::string userTemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
  return -1;
}

void throwIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

}  // namespace

// --- Log tail ------------------------------------------------------------------------

std::string llamaServerLogTail(const fs::path& logFile) {
  const FileDescriptor fd(::open(logFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  std::string bytes;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t start = st.st_size > static_cast<off_t>(kLogTailBytes)
                            ? st.st_size - static_cast<off_t>(kLogTailBytes)
                            : 0;
    bytes.resize(kLogTailBytes);
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, start + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  if (bytes.empty()) return {};

  // Decode with U+FFFD for each invalid sequence (a cut through a character
  // at the start included), then back to UTF-8.
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8WithSub(nullptr, 0, &units, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD,
                       nullptr, &status);
  std::u16string wide(static_cast<size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), units, nullptr, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  int32_t length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &length, wide.data(), units, &status);
  std::string text(static_cast<size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(text.data(), length, nullptr, wide.data(), units, &status);
  if (U_FAILURE(status)) return {};

  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t first = 0, last = text.size();
  while (first < last && isSpace(text[first])) ++first;
  while (last > first && isSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// --- A launched server ---------------------------------------------------------------

bool LaunchedLlamaServer::holdsItsPort() {
  std::lock_guard lock(mutex);
  return !exitStatus && processOwnership(pid) == ProcessOwnership::ours &&
         holdsListeners(pid, endpoint.port());
}

void LaunchedLlamaServer::learnPort() {
  std::lock_guard lock(mutex);
  if (exitStatus) return;
  if (const auto port = loopbackListeningPort(pid))
    endpoint.baseURL = "http://127.0.0.1:" + std::to_string(*port);
}

std::optional<int> LaunchedLlamaServer::status() {
  std::lock_guard lock(mutex);
  return exitStatus;
}

void LaunchedLlamaServer::wake() const {
  const std::uint64_t one = 1;
  (void)!::write(wakeEvent.get(), &one, sizeof one);
}

bool LaunchedLlamaServer::signal(int number) {
  std::lock_guard lock(mutex);
  if (exitStatus) return false;
  return ::kill(pid, number) == 0;
}

bool LaunchedLlamaServer::waitExit(milliseconds limit) {
  std::unique_lock lock(mutex);
  return exitedCv.wait_for(lock, limit, [this] { return exitStatus.has_value(); });
}

void LaunchedLlamaServer::waitUntilReady(milliseconds startupTimeout, milliseconds pollInterval,
                                         const std::stop_token& stop) {
  const auto deadline = std::chrono::steady_clock::now() + startupTimeout;
  const FileDescriptor watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch) ::inotify_add_watch(watch.get(), logFile.c_str(), IN_MODIFY);
  std::stop_callback onStop(stop, [this] { wake(); });
  while (true) {
    throwIfStopped(stop);
    if (const auto exited = status())
      throw LlamaServerError::exited(*exited, llamaServerLogTail(logFile));
    // Whoever else listens on the port must not see the key. An exit
    // meanwhile fails the start, whoever answered.
    if (endpoint.port() == 0) learnPort();
    if (holdsItsPort() && isHealthyLlamaServer(endpoint)) {
      if (const auto exited = status())
        throw LlamaServerError::exited(*exited, llamaServerLogTail(logFile));
      if (auto now = ownProcessIdentity(pid); now && holdsItsPort()) {
        identity = std::move(*now);
        return;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw LlamaServerError::startupTimedOut(llamaServerLogTail(logFile));
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
    pollfd fds[2] = {{wakeEvent.get(), POLLIN, 0}, {watch.get(), POLLIN, 0}};
    ::poll(fds, watch ? 2 : 1,
           static_cast<int>(
               std::max<milliseconds>(std::min(pollInterval, left), milliseconds(1)).count()));
    char drain[4096];
    while (watch && ::read(watch.get(), drain, sizeof drain) > 0) {
    }
    std::uint64_t count = 0;
    while (::read(wakeEvent.get(), &count, sizeof count) > 0) {
    }
  }
}

void LaunchedLlamaServer::terminate(milliseconds stopTimeout, milliseconds exitTimeout) {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  const bool signalled = signal(SIGTERM);
  {
    std::lock_guard lock(mutex);
    stdinPipe.reset();
  }
  if (signalled && !waitExit(stopTimeout)) {
    signal(SIGKILL);
    if (!waitExit(exitTimeout))
      logServerEvent(ServerEventLevel::warning,
                     formatServerEvent("llama-server pid %d did not exit after SIGKILL",
                                       static_cast<int>(pid)));
  }
}

// --- Launching -----------------------------------------------------------------------

namespace {

void startReaper(const std::shared_ptr<LaunchedLlamaServer>& server) {
  std::thread([server] {
    siginfo_t info{};
    // Wait without reaping so the pid stays ours until the status is stored.
    while (::waitid(P_PID, static_cast<id_t>(server->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    bool unexpected = false;
    int status = -1;
    {
      std::lock_guard lock(server->mutex);
      int raw = 0;
      pid_t reaped = -1;
      while ((reaped = ::waitpid(server->pid, &raw, 0)) < 0 && errno == EINTR) {
      }
      // Reaped elsewhere (SIGCHLD ignored, say): gone, with no status to tell.
      status = reaped == server->pid ? statusOf(raw) : -1;
      server->exitStatus = status;
      unexpected = !server->stopping;
      server->exitedCv.notify_all();
      server->wake();
    }
    if (unexpected) {
      logServerEvent(ServerEventLevel::warning,
                     formatServerEvent("llama-server pid %d exited unexpectedly with status %d",
                                       static_cast<int>(server->pid), status));
      // Stopped from outside, or crashed: no client may find it recorded.
      if (server->ready)
        removeLlamaServerRecordNaming(server->stateDirectory, server->pid,
                                      server->identity.startTime);
    }
  }).detach();
}

// The key lives in this file only until the server has read it, so it is
// written fresh (owner-only, never through a link) but not flushed to disk.
void writeKeyFile(const fs::path& keyFile, const std::string& key) {
  ::unlink(keyFile.c_str());
  FileDescriptor fd(
      ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const std::string line = key + "\n";
  const bool ok = fd && writeAll(fd.get(), line.data(), line.size());
  fd.reset();
  if (!ok) {
    ::unlink(keyFile.c_str());
    throw LlamaServerError::unavailable("cannot write " + keyFile.filename().string());
  }
}

}  // namespace

std::shared_ptr<LaunchedLlamaServer> launchLlamaServer(const LlamaServerConfiguration& config,
                                                       const fs::path& model,
                                                       const LlamaServerLaunchFiles& files) {
  const fs::path& executable = config.executable;
  const fs::path& state = config.stateDirectory;
  const fs::path& keyFile = files.keyFile;
  if (!isExecutableFile(executable)) throw LlamaServerError::missingExecutable(executable.string());
  const fs::path configFile = standardized(config.systemConfigRoot / "etc/llama.cpp/config.ini");
  struct stat st {};
  if (::lstat(configFile.c_str(), &st) == 0)
    throw LlamaServerError::unavailable(LlamaServerError::configFileReason(
        fs::path("/") / configFile.lexically_relative(standardized(config.systemConfigRoot))));

  const std::string key = newLlamaServerKey();
  writeKeyFile(keyFile, key);
  auto server = std::make_shared<LaunchedLlamaServer>();
  server->wakeEvent.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  server->model = model;
  server->logFile = files.logFile;
  FileDescriptor log(
      ::open(server->logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log) {
    ::unlink(keyFile.c_str());
    throw LlamaServerError::unavailable(std::string(LlamaServerError::cannotWriteLog));
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ::unlink(keyFile.c_str());
    throw LlamaServerError::missingExecutable(executable.string());
  }
  FileDescriptor pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);

  // Port 0: the server binds whatever port the system gives it, in the same
  // step as it listens. A port chosen here and bound later could be taken
  // in between by anyone; the real one is read from the server's socket.
  const std::string portText = "0";
  const std::vector<std::string> arguments = {
      executable.string(),
      "-m",
      model.string(),
      "--host",
      kHost,
      "--port",
      portText,
      "--api-key-file",
      keyFile.string(),
      "--jinja",
      "--reasoning",
      "off",
      "-c",
      std::to_string(config.contextSize),
      "-np",
      "1",
      "-ctk",
      "f16",
      "-ctv",
      "f16",
      "-ngl",
      std::to_string(config.gpuLayers),
      "--no-webui",
  };
  const std::vector<std::string> environment = {
      "LLAMA_SERVER_ROUTER_PORT=" + portText,
      "PATH=/usr/bin:/bin",
      "HOME=" + files.home.string(),
      "XDG_CONFIG_HOME=" + (files.home / "config").string(),
      "XDG_CACHE_HOME=" + (files.home / "cache").string(),
      "TMPDIR=" + userTemporaryDirectory(),
  };
  std::vector<char*> argv, envp;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The child gets the pipe as stdin, the log as stdout and stderr, and no
  // other descriptor; its own process group (a terminal's Ctrl+C reaches the
  // client, which decides), default signal handling and an empty mask.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeRead.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log.get(), STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, state.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  pipeRead.reset();
  log.reset();
  if (spawned != 0) {
    pipeWrite.reset();
    ::unlink(keyFile.c_str());
    throw LlamaServerError::missingExecutable(executable.string());
  }
  server->pid = pid;
  server->stdinPipe = std::move(pipeWrite);
  server->stateDirectory = state;
  server->endpoint =
      LlamaServerEndpoint{"http://127.0.0.1:0", key, model, static_cast<std::int32_t>(pid), false};
  startReaper(server);
  return server;
}

// --- Stopping a recorded server --------------------------------------------------------

namespace {

// A pidfd names one process for good: a signal through it never reaches a
// process that got the number later.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool signalPidfd(int pidfd, int number) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0) == 0;
}

// True once the process has ended (a pidfd turns readable then), within limit.
bool awaitPidfd(int pidfd, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{pidfd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::max<milliseconds>(left, {}).count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

LlamaServerStopResult stopRecordedLlamaServer(const LlamaServerConfiguration& configuration) {
  LlamaServerStopResult result;
  const fs::path state = standardized(configuration.stateDirectory);
  result.record = LlamaServerRecord::read(state);
  if (!result.record) return result;
  const LlamaServerRecord& record = *result.record;
  if (processOwnership(record.pid) == ProcessOwnership::otherUser) {
    result.otherUser = true;
    return result;
  }

  // The pidfd is taken before the check: the process it names is then the one
  // checked (a later holder of the number would have a later start time).
  const auto identity = record.serverIdentity();
  FileDescriptor pidfd(identity ? openPidfd(record.pid) : -1);
  if (pidfd && isVerifiedServer(*identity, static_cast<int>(record.port))) {
    result.verified = true;
    result.serverSignalled = signalPidfd(pidfd.get(), SIGTERM);
    // After its clean-up llama-server closes its listener and then waits for
    // the end of its standard input, which only the owner can close: once it
    // no longer listens, SIGKILL ends nothing but that wait.
    const auto deadline = std::chrono::steady_clock::now() + configuration.stopTimeout;
    bool ended = false, cleanedUp = false;
    while (!(ended = awaitPidfd(pidfd.get(), milliseconds(20)))) {
      if ((cleanedUp = !holdsListeners(record.pid, static_cast<int>(record.port)))) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (!ended) {
      const bool sent = signalPidfd(pidfd.get(), SIGKILL);
      result.killed = sent && !cleanedUp;
      awaitPidfd(pidfd.get(), configuration.exitTimeout);
    }
    result.stillRunning = !awaitPidfd(pidfd.get(), milliseconds(0));
  }
  pidfd.reset();
  if (result.stillRunning) return result;
  // A record that cannot be checked but names a live process of ours comes
  // from an older writer whose server may well run: left to its owner.
  if (!result.verified && !identity && runsAsOurs(record.pid)) return result;
  // The owner clears the record as its server ends; this covers an owner that
  // is gone, and a record that names no server of ours any more.
  removeLlamaServerRecordNaming(state, record.pid, record.processStartTime);
  return result;
}

}  // namespace ostrevo::models
