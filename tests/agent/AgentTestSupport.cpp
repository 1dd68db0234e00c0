/*
 * Gives tests a recording host, a line-based client for a Unix socket, child-process runners and a
 * GLib log capture. The client and the two waiting runners turn the default GLib main context
 * between short polls, so a server living on the same loop can answer the very test that is
 * waiting for it. Children are started by fork and exec with the test's own environment plus
 * overrides, and their exit is collected by the shared wait loop or by endProcess. Captured log
 * lines are the one piece of global state, guarded by a mutex.
 */
#include "tests/agent/AgentTestSupport.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "core/MainThread.h"

extern char** environ;

namespace quorvel::agent::testing {

// Unwraps the value under "p": method "a" with params {"p":[1]} gives {"method":"a","params":[1]}.
// The ordered JSON type keeps "method" first in the text. Params that aren't JSON, or lack "p",
// throw.
std::string FakeHost::echo(const std::string& method, const std::string& params) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["method"] = method;
  answer["params"] = nlohmann::ordered_json::parse(params).at("p");
  return answer.dump();
}

void FakeHost::callPage(const std::string& method, const std::string& params,
                        std::function<void(PageCallResult)> done) {
  // Recorded before either answer path, so an onCall handler already finds its own call in the
  // list.
  calls.emplace_back(method, params);
  if (onCall) return onCall(method, params, std::move(done));
  // The real page answers from a later turn of the main loop.
  core::postToMain([method, params, done = std::move(done)] {
    // The strings were captured by value because the caller's references may be gone by the time
    // this runs.
    done(PageCallResult{PageCallResult::Kind::string, echo(method, params)});
  });
}

void FakeHost::present(const core::Alert& alert, std::function<void(int)> done) {
  // Nothing answers an alert by default; done is kept until the test invokes it. The reference
  // handed to onPresent holds only until another alert is added, since growing the vector may move
  // its elements.
  alerts.push_back(Presented{alert, std::move(done)});
  if (onPresent) onPresent(alerts.back());
}

Client::Client(const std::string& socketPath) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the array keeps the final zero of the cleared address; on
  // Linux that is 107 of 108 bytes.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
}

Client::~Client() { close(); }

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Client::send(std::string_view bytes) {
  // Not connected: poll ignores a negative descriptor and would wait for good.
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    // Keep the main loop turning: a large write may wait for the server.
    pollfd p{fd_, POLLOUT, 0};
    // A timeout means the socket buffer is full, and only the server, running on this loop, can
    // empty it.
    if (::poll(&p, 1, 5) <= 0) {
      g_main_context_iteration(nullptr, FALSE);
      continue;
    }
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE would end the
    // test program. A send may take only part of the bytes, so the loop drops what was accepted
    // and goes round again.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> Client::readLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered text is searched first, because one read can bring several lines: after "a\nb" this
    // call returns "a" and "b" stays for the next one.
    auto end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2) > 0) {
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return std::nullopt;
      if (n > 0) buffered_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    g_main_context_iteration(nullptr, FALSE);
  }
}

bool Client::hasData() {
  if (!buffered_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  // End of file also makes the descriptor readable, so a peek tells the two apart: it returns 0
  // there, and it leaves a real byte in place for readLine.
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void openToEveryone(const std::string& socketPath) {
  std::filesystem::path dir = std::filesystem::path(socketPath).parent_path();
  ::chmod(socketPath.c_str(), 0666);
  // Up to the temporary directory itself; /tmp is open already.
  for (auto p = dir; p != std::filesystem::temp_directory_path() && p.has_parent_path() && p != "/";
       p = p.parent_path())
    ::chmod(p.c_str(), 0711);
}

namespace {

// An override replaces the inherited entry of the same name: PATH=/bin and HOME=/a with extra
// HOME=/b become PATH=/bin and HOME=/b. An extra "NAME=" sets an empty value and does not unset
// the variable.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra)
      if (x.substr(0, x.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the given strings, which must outlive them unchanged. The closing null is
// how execve finds the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads what is there without blocking; false at end of file.
bool drain(int fd, std::string& into) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;  // EOF, or EIO on a terminal whose other side is gone
  }
}

// Reads all outputs in turn while waiting, since a child blocks once a pipe nobody reads is full.
// After 60 seconds the child is killed and the result is -1, the same as for death by a signal.
int waitPumping(pid_t pid, const std::vector<std::pair<int, std::string*>>& outputs) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<bool> open(outputs.size(), true);
  int status = 0;
  bool exited = false;
  while (!exited || std::find(open.begin(), open.end(), true) != open.end()) {
    for (std::size_t i = 0; i < outputs.size(); ++i)
      if (open[i]) open[i] = drain(outputs[i].first, *outputs[i].second);
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (exited) {
      // A terminal reports no end of file once its child is gone; read the rest.
      for (std::size_t i = 0; i < outputs.size(); ++i)
        if (open[i]) drain(outputs[i].first, *outputs[i].second);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv) {
  std::vector<std::string> args = argv, env = environmentWith(extraEnv);
  // Built before the fork, so the child need not allocate: another thread may have held the
  // allocator's lock at that moment.
  auto argp = pointers(args), envp = pointers(env);
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies dup2 makes on 1
  // and 2 lack the flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  ProcessResult result;
  result.status = waitPumping(pid, {{out[0], &result.out}, {err[0], &result.err}});
  ::close(out[0]);
  ::close(err[0]);
  return result;
}

ProcessResult runOnTerminal(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extraEnv) {
  std::vector<std::string> args = argv, env = environmentWith(extraEnv);
  auto argp = pointers(args), envp = pointers(env);
  int master = -1;
  // The child's three standard streams are all the terminal, so error output lands in out and err
  // stays empty. Default terminal settings also turn "\n" into "\r\n".
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  ProcessResult result;
  result.status = waitPumping(pid, {{master, &result.out}});
  ::close(master);
  return result;
}

pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   const std::string& logPath, int* reportFd) {
  std::vector<std::string> args = argv, env = environmentWith(extraEnv);
  auto argp = pointers(args), envp = pointers(env);
  int report[2] = {-1, -1};
  if (reportFd && ::pipe2(report, O_CLOEXEC) != 0) return -1;
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    if (reportFd) ::dup2(report[1], 3);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(log);
  if (reportFd) {
    ::close(report[1]);
    *reportFd = report[0];
  }
  return pid;
}

void endProcess(pid_t pid, std::chrono::milliseconds grace) {
  // Zero or a negative pid would make kill signal a whole group of processes, and spawnProcess
  // returns -1 on failure.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::optional<std::string> readReport(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    // Single-byte reads leave whatever follows the line feed in the pipe.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return text;
    text.push_back(c);
  }
  return std::nullopt;
}

namespace {
std::mutex logMutex;
std::vector<std::string> logLines;

// GLib may call this from any thread, hence the lock. A negative field length means
// zero-terminated text. Passing the record on keeps the usual log output.
GLogWriterOutput writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  for (gsize i = 0; i < count; ++i) {
    if (std::string_view(fields[i].key) == "MESSAGE") {
      std::lock_guard lock(logMutex);
      logLines.emplace_back(static_cast<const char*>(fields[i].value),
                            fields[i].length < 0 ? strlen(static_cast<const char*>(fields[i].value))
                                                 : static_cast<std::size_t>(fields[i].length));
    }
  }
  return g_log_writer_default(level, fields, count, data);
}
}  // namespace

void captureLogs() {
  static std::once_flag once;
  // GLib allows the writer to be set only once per process, while several tests may ask for the
  // capture.
  std::call_once(once, [] { g_log_set_writer_func(writer, nullptr, nullptr); });
}

std::vector<std::string> capturedLogs() {
  std::lock_guard lock(logMutex);
  return logLines;
}

}  // namespace quorvel::agent::testing
