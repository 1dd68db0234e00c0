/*
 * Gives callers a llama-server endpoint for a model: the server this process already owns, else
 * one that another client recorded, else a newly launched one. endpoint() admits one start at a
 * time through the starting flag, and start() does the slow work with the mutex free, while a lock
 * file keeps other processes from starting at the same moment. Client files carry each process's
 * last use between processes. A monitor thread compares lastActivity with the idle timeout, lets
 * go of a shared server, and stops an owned one once no other client is active. shutdown() joins
 * that thread before it stops what is left.
 */
#include "models/LlamaServerSupervisor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "models/FilePrimitives.h"
#include "models/LlamaServerEvents.h"
#include "models/ModelManifest.h"

namespace ostrevo::models {

namespace fs = std::filesystem;
using quorvel::core::FileDescriptor;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

// Idle time counts while the machine sleeps, like a person's sense of "unused".
nanoseconds continuousNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

// The process identifier a client file or log name begins with ("PID.UUID...").
std::optional<std::int64_t> leadingPid(std::string_view name) {
  // Without a dot, find gives npos and the whole name is taken as digits. "4312.ab.log" yields
  // 4312, while "abc.log" yields nothing, so callers leave such files alone.
  const size_t dot = name.find('.');
  const std::string_view digits = name.substr(0, dot);
  // Ten digits at most keep the sum below far within 64 bits.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Sleeps unless `stop` is requested first; false when it was.
bool pause(milliseconds duration, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false, so wait_for returns false both on timeout and on a stop
  // request. The second test tells the two apart.
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

void throwIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

// A store primitive failed below the state directory: the short text it
// carries is the reason.
template <typename F>
auto storeStep(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const ModelStoreError& error) {
    throw LlamaServerError::unavailable(error.payload());
  } catch (const std::system_error& error) {
    throw LlamaServerError::unavailable(error.what());
  }
}

}  // namespace

// The mutex guards the fields declared after it. The configuration, the client's name and the
// paths are set in the constructor and not changed later, so they are read without it.
struct LlamaServerSupervisor::State {
  LlamaServerConfiguration config;
  std::string clientID;
  fs::path state, clients, logs, home, keyFile, lockFile;

  mutable std::mutex mutex;
  std::condition_variable_any changed;  // starting ended, monitor asked to stop
  // start() leaves at most one of owned and shared set: it empties both before it looks for or
  // launches another server.
  std::shared_ptr<LaunchedLlamaServer> owned;
  std::optional<LlamaServerEndpoint> shared;
  ProcessIdentity sharedIdentity;  // of `shared`, set with it
  // Set while one caller is inside start(). Other endpoint() callers and shutdown() wait for it to
  // clear, and checkIdle() does nothing meanwhile.
  bool starting = false;
  int inFlight = 0;
  nanoseconds lastActivity{};
  std::thread idleMonitor;
  bool monitorStop = false;

  fs::path clientFile() const { return clients / clientID; }

  // A file that is already gone is normal here, because several paths call this without knowing
  // whether the client was ever recorded.
  void removeClientFile() const {
    if (::unlink(clientFile().c_str()) != 0 && errno != ENOENT)
      logServerEvent(ServerEventLevel::warning,
                     "cannot remove client file (errno " + std::to_string(errno) + ")");
  }

  // Creates or refreshes this client's file; its modification time is our last use.
  void recordClient() const {
    storeStep([&] { return ensureDirectory(clients, state); });
    // O_NOFOLLOW makes the open fail if a symbolic link sits at that name, so the link's target is
    // neither created nor touched.
    FileDescriptor fd(
        ::open(clientFile().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw LlamaServerError::unavailable(std::string(LlamaServerError::cannotRecordClient));
    // Opening an existing file does not change its modification time, so it is set to now
    // explicitly. Other clients judge our activity by this time.
    const bool ok = ::futimens(fd.get(), nullptr) == 0;
    fd.reset();
    if (!ok) throw LlamaServerError::unavailable(std::string(LlamaServerError::cannotRecordClient));
  }

  void prepareDirectories() const {
    storeStep([&] {
      ensureDirectory(clients, state);
      ensureDirectory(logs, state);
      ensureDirectory(home / "config", state);
      ensureDirectory(home / "cache", state);
      return 0;
    });
    ::chmod(state.c_str(), 0700);
    // Logs of processes that are gone are nobody's.
    std::vector<std::string> names;
    // Clearing old logs is optional: if the directory cannot be listed, the names stay empty and
    // the start goes on.
    try {
      names = listDirectory(logs);
    } catch (const std::exception&) {
    }
    for (const auto& name : names) {
      const auto pid = leadingPid(name);
      if (pid && !runsAsOurs(*pid)) ::unlink((logs / name).c_str());
    }
  }

  // Besides answering, this deletes the files of clients whose process is gone. It takes no lock,
  // so checkIdle() can call it while holding the mutex.
  bool otherClientsActive() const {
    std::vector<std::string> names;
    try {
      names = listDirectory(clients);
    } catch (const std::exception&) {
      return false;
    }
    // File times are wall-clock times, so they are compared with system_clock and not with the
    // clock behind lastActivity.
    const auto now = std::chrono::system_clock::now();
    bool active = false;
    for (const auto& name : names) {
      if (name == clientID) continue;
      const auto pid = leadingPid(name);
      if (!pid) continue;
      if (!runsAsOurs(*pid)) {
        ::unlink((clients / name).c_str());
        continue;
      }
      struct stat st {};
      // A file removed since the listing fails here and is skipped. A link is examined itself, not
      // followed.
      if (::fstatat(AT_FDCWD, (clients / name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
      // There is no early return, so the loop still clears the remaining stale files. With a
      // timeout of 10 minutes, a file touched 4 minutes ago counts as active and one touched 11
      // minutes ago does not.
      if (now - modified <= config.idleTimeout) active = true;
    }
    return active;
  }

  // Ends a server this client started: its record first (so that no client
  // is handed it meanwhile), then the process, then this client's file.
  void stopServer(const std::shared_ptr<LaunchedLlamaServer>& server, bool recorded) const {
    if (recorded) removeLlamaServerRecordNaming(state, server->pid, server->identity.startTime);
    server->terminate(config.stopTimeout, config.exitTimeout);
    removeClientFile();
    logServerEvent(ServerEventLevel::info,
                   formatServerEvent("stopped llama-server pid %d", static_cast<int>(server->pid)));
  }

  // The caller has set starting and must not hold the mutex, which is taken here for short moments
  // only. On failure the exception passes through, and endpoint() clears the flag.
  LlamaServerEndpoint start(const fs::path& model, const std::stop_token& stop) {
    std::optional<LlamaServerEndpoint> attached;
    ProcessIdentity attachedIdentity;
    std::shared_ptr<LaunchedLlamaServer> stale;
    {
      std::lock_guard lock(mutex);
      attached = shared;
      attachedIdentity = sharedIdentity;
      // Anything owned here cannot serve this call (another model, gone, or
      // not ready): it goes before a new one starts.
      stale = std::move(owned);
    }
    if (stale) stopServer(stale, true);
    // The order matters: the process is verified first, and only then does the health check
    // contact the port. If either fails, the attachment is dropped and the search begins anew.
    if (attached && attached->model == model &&
        isVerifiedServer(attachedIdentity, attached->port()) && isHealthyLlamaServer(*attached)) {
      recordClient();
      return *attached;
    }
    {
      std::lock_guard lock(mutex);
      shared.reset();
    }
    removeClientFile();
    prepareDirectories();

    // The wait allows for another client that is both stopping and starting a server. With 60 s
    // for startup and 5 s for stopping, it gives up after 65 s.
    const auto deadline =
        std::chrono::steady_clock::now() + config.startupTimeout + config.stopTimeout;
    std::optional<ModelFileLock> startLock;
    // The lock stays held until start() returns. A client that waited here therefore reads the
    // record only after the previous holder has written it, and can attach instead of launching a
    // second server.
    while (!(startLock = storeStep([&] { return ModelFileLock::tryAcquire(lockFile); }))) {
      if (std::chrono::steady_clock::now() >= deadline)
        throw LlamaServerError::unavailable(std::string(LlamaServerError::anotherAppStarting));
      if (!pause(config.pollInterval, stop)) throw CancellationError();
    }
    throwIfStopped(stop);

    if (config.shareServers) {
      // The recorded pid and port may belong to anyone by now: only the
      // recorded run of the recorded program, holding the port, is asked.
      const auto record = LlamaServerRecord::read(state);
      const auto identity = record ? record->serverIdentity() : std::nullopt;
      if (record && identity && record->model == model.string() && runsAsOurs(record->ownerPID) &&
          isVerifiedServer(*identity, record->port)) {
        LlamaServerEndpoint candidate{"http://127.0.0.1:" + std::to_string(record->port),
                                      record->apiKey, model, record->pid, true};
        if (isHealthyLlamaServer(candidate)) {
          // The client file is written before the endpoint is published. If that fails, shared
          // stays empty and the caller gets the error.
          recordClient();
          {
            std::lock_guard lock(mutex);
            shared = candidate;
            sharedIdentity = *identity;
          }
          logServerEvent(
              ServerEventLevel::info,
              formatServerEvent("reusing llama-server pid %d on port %ld",
                                static_cast<int>(record->pid), static_cast<long>(record->port)));
          return candidate;
        }
      }
    }

    // The log name begins with the client's pid, which is how prepareDirectories() later
    // recognises logs of ended processes.
    auto server = launchLlamaServer(config, model, {keyFile, logs / (clientID + ".log"), home});
    try {
      server->waitUntilReady(config.startupTimeout, config.pollInterval, stop);
      ::unlink(keyFile.c_str());
      // The record is written only after the server has answered, so other clients are not pointed
      // to one that is still loading.
      if (config.shareServers) {
        LlamaServerRecord record;
        record.port = server->endpoint.port();
        record.apiKey = server->endpoint.apiKey;
        record.model = model.string();
        record.pid = server->pid;
        record.ownerPID = static_cast<std::int32_t>(::getpid());
        record.startedAt = std::chrono::system_clock::now();
        record.executable = server->identity.executable;
        record.processStartTime = server->identity.startTime;
        storeStep([&] {
          record.write(state);
          return 0;
        });
      }
    } catch (...) {
      ::unlink(keyFile.c_str());
      // Writing the record is the last step that can fail in this block, so there is none to
      // withdraw. The process must still be ended before the error goes on, since owned does not
      // refer to it yet.
      stopServer(server, false);
      throw;
    }
    // Set before owned is published, so whoever finds the server under the mutex already sees it
    // as ready.
    server->ready = true;
    {
      std::lock_guard lock(mutex);
      owned = server;
    }
    logServerEvent(
        ServerEventLevel::info,
        formatServerEvent("started llama-server pid %d on port %ld", static_cast<int>(server->pid),
                          static_cast<long>(server->endpoint.port())));
    return server->endpoint;
  }

  void checkIdle() {
    std::shared_ptr<LaunchedLlamaServer> idle;
    bool leftShared = false;
    {
      // One decision under the lock, so that a caller handed the endpoint a
      // moment ago (which counts as activity) never loses it.
      std::lock_guard lock(mutex);
      // A request in flight blocks the stop however long ago the last activity was.
      if (starting || inFlight >= 1) return;
      if (continuousNow() - lastActivity < config.idleTimeout) return;
      leftShared = shared.has_value();
      shared.reset();
      // Moving the pointer out under the lock means no later caller can be handed this server. If
      // another client is active, owned stays and the next check decides again.
      if (owned && owned->ready && !otherClientsActive()) idle = std::move(owned);
    }
    if (leftShared) removeClientFile();
    // Ending the process may take as long as the stop and exit timeouts, so it happens after the
    // mutex is released.
    if (idle) {
      logServerEvent(ServerEventLevel::info, "stopping idle llama-server");
      stopServer(idle, true);
    }
    // The callback runs on the monitor thread with the mutex free, so it may query the supervisor.
    // It must not call shutdown(), which joins this very thread.
    if ((idle || leftShared) && config.onIdleStop) config.onIdleStop();
  }

  // Starts the idle monitor once; the caller holds the mutex.
  void ensureMonitor() {
    if (idleMonitor.joinable()) return;
    monitorStop = false;
    // The thread holds a plain pointer to State, so it must be joined before State is destroyed.
    // shutdown(), called by the destructor, does that.
    idleMonitor = std::thread([this] {
      // A zero timeout must not turn the monitor into a busy loop.
      const milliseconds interval =
          std::max(idleCheckInterval(config.idleTimeout), milliseconds(10));
      std::unique_lock lock(mutex);
      while (true) {
        changed.wait_for(lock, interval, [this] { return monitorStop; });
        if (monitorStop) return;
        // checkIdle() locks the mutex itself, and std::mutex is not recursive.
        lock.unlock();
        checkIdle();
        lock.lock();
      }
    });
  }
};

LlamaServerSupervisor::LlamaServerSupervisor(LlamaServerConfiguration configuration)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.config = std::move(configuration);
  s.config.executable = standardized(s.config.executable);
  s.config.stateDirectory = standardized(s.config.stateDirectory);
  s.clientID = std::to_string(::getpid()) + "." + newUuid();
  s.state = s.config.stateDirectory;
  s.clients = s.state / "clients";
  s.logs = s.state / "logs";
  s.home = s.state / "home";
  s.keyFile = s.state / "llama-server.key";
  s.lockFile = s.state / "llama-server.lock";
  s.lastActivity = continuousNow();
}

LlamaServerSupervisor::~LlamaServerSupervisor() { shutdown(); }

const LlamaServerConfiguration& LlamaServerSupervisor::configuration() const {
  return state_->config;
}

const std::string& LlamaServerSupervisor::clientID() const { return state_->clientID; }

LlamaServerEndpoint LlamaServerSupervisor::endpoint(const fs::path& modelIn, std::stop_token stop) {
  State& s = *state_;
  const fs::path model = standardized(modelIn);
  struct stat st {};
  if (::stat(model.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw LlamaServerError::missingModel(model.string());

  std::unique_lock lock(s.mutex);
  // When the start ends, a waiter goes on to the checks below: it takes the new server if the
  // model matches, otherwise it becomes the next to start.
  while (s.starting) {
    s.changed.wait(lock, stop, [&] { return !s.starting; });
    throwIfStopped(stop);
  }
  // An attached shared server does not match here, so each call for one goes through start() and
  // is verified again.
  if (s.owned && s.owned->model == model && s.owned->ready && s.owned->holdsItsPort()) {
    s.lastActivity = continuousNow();
    s.ensureMonitor();
    return s.owned->endpoint;
  }
  // Set under the same lock as the checks above, so two callers cannot both decide to start.
  s.starting = true;
  lock.unlock();
  LlamaServerEndpoint result;
  try {
    result = s.start(model, stop);
  } catch (...) {
    // Without clearing the flag on failure, waiting callers and shutdown() would block for good.
    lock.lock();
    s.starting = false;
    s.lastActivity = continuousNow();
    s.changed.notify_all();
    throw;
  }
  lock.lock();
  s.starting = false;
  // Loading may outlast the idle timeout, so the time is renewed before the monitor can look at
  // it.
  s.lastActivity = continuousNow();
  s.ensureMonitor();
  s.changed.notify_all();
  return result;
}

void LlamaServerSupervisor::beginRequest() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->inFlight;
  }
  touch();
}

void LlamaServerSupervisor::endRequest() {
  {
    std::lock_guard lock(state_->mutex);
    // detach() sets the count to 0 while requests may still be open. Their later endRequest()
    // calls would otherwise take it to -1.
    state_->inFlight = std::max(0, state_->inFlight - 1);
  }
  touch();
}

void LlamaServerSupervisor::touch() {
  bool attached = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->lastActivity = continuousNow();
    attached = state_->shared.has_value();
  }
  // The file is refreshed outside the mutex, and a failure is only logged, so the request itself
  // is not disturbed.
  if (!attached) return;
  try {
    state_->recordClient();
  } catch (const LlamaServerError& error) {
    logServerEvent(ServerEventLevel::warning, error.what());
  }
}

void LlamaServerSupervisor::detach() {
  {
    std::lock_guard lock(state_->mutex);
    state_->lastActivity = continuousNow();
    state_->inFlight = 0;
    state_->shared.reset();
  }
  state_->removeClientFile();
}

void LlamaServerSupervisor::shutdown() {
  State& s = *state_;
  std::thread monitor;
  std::unique_lock lock(s.mutex);
  s.monitorStop = true;
  s.changed.notify_all();
  // The thread is moved out under the lock but joined without it, because the monitor needs the
  // mutex to see monitorStop and leave.
  monitor = std::move(s.idleMonitor);
  lock.unlock();
  if (monitor.joinable()) monitor.join();
  lock.lock();
  // Cleared after the join so that a later endpoint() can start a new monitor.
  s.monitorStop = false;
  s.changed.wait(lock, [&] { return !s.starting; });
  s.shared.reset();
  auto owned = std::move(s.owned);
  lock.unlock();
  s.removeClientFile();
  if (owned) s.stopServer(owned, true);
}

// Reports the owned server only; while attached to a shared one the result is empty.
std::optional<LlamaServerEndpoint> LlamaServerSupervisor::currentEndpoint() const {
  std::lock_guard lock(state_->mutex);
  const auto& owned = state_->owned;
  if (owned && owned->ready && owned->holdsItsPort()) return owned->endpoint;
  return std::nullopt;
}

int LlamaServerSupervisor::inFlight() const {
  std::lock_guard lock(state_->mutex);
  return state_->inFlight;
}

bool LlamaServerSupervisor::hasOtherActiveClients() const { return state_->otherClientsActive(); }

milliseconds LlamaServerSupervisor::idleCheckInterval(milliseconds idleTimeout) {
  // A timeout of 40 s gives a check every 10 s, and 5 minutes gives 75 s, cut to 15 s. Below 4 ms
  // the division yields 0, which ensureMonitor() raises to 10 ms.
  return std::min<milliseconds>(idleTimeout / 4, std::chrono::seconds(15));
}

}  // namespace ostrevo::models
