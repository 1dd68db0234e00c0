#include "agent/AgentServer.h"

#include <errno.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agent/AgentProtocol.h"
#include "agent/MessagesConsent.h"
#include "core/FileDescriptor.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Paths.h"
#include "core/Reply.h"

namespace quorvel::agent {

struct AgentServer::State {
  State(AgentHost& h, std::string p) : host(h), consent(h), path(std::move(p)) {}

  // Main thread only.
  AgentHost& host;
  MessagesConsent consent;

  const std::string path;
  int listenFd = -1;  // set once by start(), on the main thread
  // The socket file this server bound, so stop() removes only its own.
  dev_t socketDevice = 0;
  ino_t socketInode = 0;

  // Shared with the accept and connection threads.
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::set<int> connections;
  int threads = 0;
};

namespace {

using State = AgentServer::State;
using StatePtr = std::shared_ptr<State>;

constexpr std::size_t kReadChunk = 65536;
constexpr int kBacklog = 8;

void logAgent(const char* text) { core::logShell(core::LogLevel::warning, "agent", text); }

// One response being produced on the main thread for a waiting connection.
struct Exchange {
  bool ready = false;
  std::string bytes;
  std::vector<std::string> notices;  // lines to write before the answer
  // Main thread only: the client hung up, and what tells the page so.
  bool gone = false;
  std::function<void()> cancel;
};

// Delivers the response exactly once. If the last copy of the callback is
// dropped without an answer (the page went away mid-call), the connection
// still gets one.
class Responder {
 public:
  Responder(StatePtr state, std::shared_ptr<Exchange> exchange)
      : state_(std::move(state)), exchange_(std::move(exchange)) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() {
    if (!answered_) answer(AgentError::failed(core::kDroppedReply).line());
  }
  void answer(std::string bytes) {
    if (answered_) return;
    answered_ = true;
    {
      std::lock_guard lock(state_->mutex);
      exchange_->bytes = std::move(bytes);
      exchange_->ready = true;
    }
    state_->changed.notify_all();
  }
  // A notice line for the waiting client, written before the answer.
  void notice(std::string line) {
    if (answered_) return;
    {
      std::lock_guard lock(state_->mutex);
      exchange_->notices.push_back(std::move(line));
    }
    state_->changed.notify_all();
  }
  bool stopping() {
    std::lock_guard lock(state_->mutex);
    return state_->stopping;
  }
  // Main thread: how to call off the page's work should the client hang up.
  void cancellable(std::function<void()> cancel) {
    if (!cancel) return;
    if (exchange_->gone)
      cancel();
    else
      exchange_->cancel = std::move(cancel);
  }

 private:
  StatePtr state_;
  std::shared_ptr<Exchange> exchange_;
  bool answered_ = false;
};
using ResponderPtr = std::shared_ptr<Responder>;

void callPage(const StatePtr& state, const AgentRequest& request, const ResponderPtr& responder) {
  if (!state->host.hasPage()) return responder->answer(AgentError::noWindow().line());
  auto answer = [responder](PageCallResult result) {
    switch (result.kind) {
      case PageCallResult::Kind::string:
        return responder->answer(std::move(result.text));
      case PageCallResult::Kind::failed:
        return responder->answer(AgentError::failed(std::move(result.text)).line());
      case PageCallResult::Kind::notString:
        return responder->answer(AgentError::stillStarting().line());
    }
  };
  if (!request.notices) {
    responder->cancellable(state->host.callPageCancellable(request.method, request.params, answer));
    return;
  }
  responder->cancellable(state->host.callPageWithProgress(
      request.method, request.params,
      [responder](std::string line) {
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::replace(line.begin(), line.end(), '\r', ' ');
        responder->notice(kProgressNotice + line);
      },
      answer));
}

// Main thread: one request line to one response.
void handleLine(const StatePtr& state, const std::string& line, const ResponderPtr& responder) {
  AgentRequest request;
  try {
    request = parseRequestLine(line);
  } catch (const AgentError& error) {
    return responder->answer(error.line());
  }
  if (!state->host.hasPage()) return responder->answer(AgentError::noWindow().line());
  if (!needsConsent(request.method)) return callPage(state, request, responder);
  // The waiter holds the state that holds the waiter list; the server's
  // destructor drops the waiters to break that loop.
  auto decided = std::make_shared<bool>(false);
  state->consent.allowMessages([state, request, responder, decided](bool allowed) {
    *decided = true;
    if (responder->stopping()) return;
    if (!allowed) return responder->answer(AgentError::denied().line());
    callPage(state, request, responder);
  });
  // Not answered at once: the person is being asked.
  if (!*decided && request.notices) responder->notice(kConsentNotice);
}

bool writeAll(int fd, std::string_view bytes) {
  return core::sendAll(fd, bytes.data(), bytes.size());
}

// How often a waiting connection looks whether its client hung up.
constexpr std::chrono::milliseconds kHangUpCheck{100};

// True once the client closed its end entirely. A client that only shut its
// writing side (POLLRDHUP) still reads the answer.
bool hungUp(int fd) {
  struct pollfd p {
    fd, 0, 0
  };
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Connection thread: hands the line to the main thread and waits, writing
// notice lines as they come. Empty when the server stopped meanwhile, or when
// the client hung up (the page is then told to stop working on it).
std::optional<std::string> respond(const StatePtr& state, int fd, std::string line) {
  auto exchange = std::make_shared<Exchange>();
  core::postToMain([state, exchange, line = std::move(line)] {
    auto responder = std::make_shared<Responder>(state, exchange);
    if (responder->stopping()) return;
    handleLine(state, line, responder);
  });
  std::unique_lock lock(state->mutex);
  for (;;) {
    const auto settled = [&] {
      return exchange->ready || state->stopping || !exchange->notices.empty();
    };
    if (!state->changed.wait_for(lock, kHangUpCheck, settled)) {
      if (!hungUp(fd)) continue;
      core::postToMain([exchange] {
        exchange->gone = true;
        if (auto cancel = std::move(exchange->cancel)) cancel();
      });
      return std::nullopt;
    }
    if (exchange->notices.empty()) break;
    auto notices = std::move(exchange->notices);
    exchange->notices.clear();
    lock.unlock();
    for (auto& notice : notices) writeAll(fd, notice + "\n");  // a failure shows on the answer
    lock.lock();
  }
  if (!exchange->ready) return std::nullopt;
  return std::move(exchange->bytes);
}

void threadEnded(const StatePtr& state) {
  {
    std::lock_guard lock(state->mutex);
    --state->threads;
  }
  state->changed.notify_all();
}

void closeConnection(const StatePtr& state, int fd) {
  {
    std::lock_guard lock(state->mutex);
    state->connections.erase(fd);
  }
  ::close(fd);
}

void serve(StatePtr state, int fd) {
  LineBuffer lines;
  std::vector<char> chunk(kReadChunk);
  bool open = true;
  while (open) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    while (open) {
      auto line = lines.next();
      if (!line) break;
      auto response = respond(state, fd, std::move(*line));
      if (!response) {
        open = false;
        break;
      }
      response->push_back('\n');
      open = writeAll(fd, *response);
    }
    if (open && lines.overLong()) {
      writeAll(fd, AgentError::tooLong().line() + "\n");
      open = false;
    }
  }
  closeConnection(state, fd);
  threadEnded(state);
}

bool samePeerUser(int fd) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
    return false;
  return cred.uid == ::getuid();
}

// Errors that say nothing about the listening socket: the descriptor table or
// memory is full for now, or the peer gave up before it was accepted.
bool transientAcceptError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a security module refused this one peer
      return true;
    default:
      return false;
  }
}

constexpr std::chrono::milliseconds kFirstAcceptBackoff{10};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

// Serves until the server stops. After a failed accept it waits a little
// (longer while failures go on) so that a full descriptor table does not spin
// the thread; stopping wakes it at once.
void acceptLoop(StatePtr state) {
  std::chrono::milliseconds backoff{0};
  bool logged = false;
  for (;;) {
    int fd = ::accept4(state->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      std::unique_lock lock(state->mutex);
      if (state->stopping) break;
      if (!logged) {
        lock.unlock();
        logAgent(transientAcceptError(error) ? "quorvel agent: can't accept now; retrying"
                                             : "quorvel agent: accept failed; retrying");
        logged = true;
        lock.lock();
      }
      backoff = std::clamp(backoff * 2, kFirstAcceptBackoff, kMaxAcceptBackoff);
      if (state->changed.wait_for(lock, backoff, [&] { return state->stopping; })) break;
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    logged = false;
    if (!samePeerUser(fd)) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) {
        ::close(fd);
        break;
      }
      state->connections.insert(fd);
      ++state->threads;
    }
    try {
      std::thread(serve, state, fd).detach();
    } catch (const std::system_error&) {
      closeConnection(state, fd);
      threadEnded(state);
    }
  }
  threadEnded(state);
}

}  // namespace

std::string agentSocketPath() {
  // The runtime folder is private to the login and emptied at logout, so a
  // socket left there by a crash never outlives the session.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime && runtime[0] == '/' && ::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode)) {
    // In a Flatpak sandbox only the application's own runtime folder is seen
    // by its other instances (the `quorvel` command run through flatpak).
    const char* flatpak = std::getenv("FLATPAK_ID");
    if (flatpak && *flatpak && !std::strchr(flatpak, '/') && std::strcmp(flatpak, "..") != 0)
      return std::string(runtime) + "/app/" + flatpak + "/Quorvel/agent.sock";
    return std::string(runtime) + "/Quorvel/agent.sock";
  }
  return core::userDataDir() + "/Quorvel/agent.sock";
}

namespace {
AgentServer*& processServer() {
  static AgentServer* server = nullptr;
  return server;
}
}  // namespace

void startAgentServer(AgentHost& host) {
  AgentServer*& server = processServer();
  if (!server) server = new AgentServer(host, agentSocketPath());
  server->start();
}

void removeAgentSocket() {
  if (AgentServer* server = processServer()) server->removeSocketFile();
}

AgentServer::AgentServer(AgentHost& host, std::string socketPath)
    : state_(std::make_shared<State>(host, std::move(socketPath))) {}

void stopAgentServer() {
  if (AgentServer* server = processServer()) server->stop();
}

AgentServer::~AgentServer() {
  stop();
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->threads == 0; });
  if (state_->listenFd >= 0) ::close(state_->listenFd);
}

void AgentServer::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    for (int fd : state_->connections) ::shutdown(fd, SHUT_RDWR);
    if (state_->listenFd >= 0) ::shutdown(state_->listenFd, SHUT_RDWR);
  }
  state_->changed.notify_all();
  // Only after the connections are shut: a dropped waiter answers its
  // request, and that answer must find nothing left to write to.
  state_->consent.dropWaiters();
  // A later copy of the application may have put its own socket there.
  struct stat info {};
  if (state_->listenFd >= 0 && ::lstat(state_->path.c_str(), &info) == 0 &&
      S_ISSOCK(info.st_mode) && info.st_dev == state_->socketDevice &&
      info.st_ino == state_->socketInode)
    ::unlink(state_->path.c_str());
}

const std::string& AgentServer::socketPath() const { return state_->path; }

void AgentServer::removeSocketFile() {
  if (state_->listenFd < 0) return;
  // Only the file this server bound: another copy may have replaced it since.
  struct stat info {};
  if (::lstat(state_->path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
      info.st_dev == state_->socketDevice && info.st_ino == state_->socketInode)
    ::unlink(state_->path.c_str());
}

bool AgentServer::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
  }
  if (state_->listenFd >= 0) return true;
  const std::string& path = state_->path;
  const std::string dir = std::filesystem::path(path).parent_path().string();
  g_mkdir_with_parents(dir.c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  ::unlink(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logAgent("quorvel agent: no socket");
    return false;
  }
  struct sockaddr_un address {};
  if (path.size() > sizeof address.sun_path - 1) {
    logAgent("quorvel agent: socket path too long");
    ::close(fd);
    return false;
  }
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());

  // Linux gives the socket file the socket's own mode (less the umask), so it
  // is never more open than 0600; the directory is private anyway. No umask
  // change: it is process-wide and other threads create files meanwhile.
  if (::fchmod(fd, 0600) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, kBacklog) != 0) {
    logAgent("quorvel agent: can't listen");
    ::close(fd);
    return false;
  }

  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    state_->socketDevice = info.st_dev;
    state_->socketInode = info.st_ino;
  }
  state_->listenFd = fd;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->threads;
  }
  try {
    std::thread(acceptLoop, state_).detach();
  } catch (const std::system_error&) {
    threadEnded(state_);
    logAgent("quorvel agent: can't listen");
    return false;
  }
  return true;
}

}  // namespace quorvel::agent
