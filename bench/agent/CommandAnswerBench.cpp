// Large answers through the `quorvel` command: the time from start to exit of
// the real command reading one answer line of 1, 4 and 16 MiB (a JSON string,
// as a rendered image comes back) from a plain Unix-socket server that speaks
// the agent line protocol: one request line in, one answer line out.
//
//   anchor   a minimal reader in this process: connect, send the request
//            line, read until the answer's line feed, looking at each byte
//            once: the floor of moving those bytes through the socket
//   command  one `quorvel status` process, its output to /dev/null
//
// Each size is served twice: in one send, as AgentServer writes it, and in
// 4 KiB writes, as an answer arrives that the reader keeps up with (many
// small reads). Each figure is the median of RUNS (default 5).
//
// Usage: command_answer_bench [RUNS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kCommand = QUORVEL_BUNDLE_DIR "/Helpers/quorvel";

// Answers each connection's first line with the current answer, then closes.
class FakeAgent {
 public:
  explicit FakeAgent(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      std::perror("fake agent");
      std::exit(1);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAgent() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  // Only between runs: the server thread reads it for the next connection.
  void answer(std::string line, std::size_t chunk) {
    answer_ = std::move(line);
    chunk_ = chunk;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      std::string request;
      char buffer[4096];
      while (request.find('\n') == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::size_t sent = 0;
      while (sent < answer_.size()) {
        const ssize_t n = ::send(client, answer_.data() + sent,
                                 std::min(chunk_, answer_.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::string answer_;
  std::size_t chunk_ = 0;
  std::thread thread_;
};

double anchorSeconds(const std::string& path, std::size_t expected) {
  const auto start = Clock::now();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("anchor connect");
    std::exit(1);
  }
  const std::string request = "{\"method\":\"status\",\"params\":[]}\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    std::perror("anchor send");
    std::exit(1);
  }
  std::string line;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    const void* end = std::memchr(buffer, '\n', static_cast<std::size_t>(n));
    line.append(buffer, end ? static_cast<const char*>(end) - buffer : n);
    if (end != nullptr) break;
  }
  ::close(fd);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (line.size() + 1 != expected) {
    std::fprintf(stderr, "anchor read %zu bytes, expected %zu\n", line.size() + 1, expected);
    std::exit(1);
  }
  return seconds;
}

double commandSeconds(const std::vector<std::string>& env) {
  std::vector<char*> argv = {const_cast<char*>(kCommand.c_str()), const_cast<char*>("status"),
                             nullptr};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, kCommand.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::perror("spawn quorvel");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "quorvel exited with status %d\n", status);
    std::exit(1);
  }
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char pattern[] = "/tmp/quorvel-answer-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  std::filesystem::create_directories(dir + "/data/Quorvel");
  const std::string socket = dir + "/data/Quorvel/agent.sock";
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir + "/data", "XDG_RUNTIME_DIR=", "HOME=" + dir,
                                        "PATH=/usr/bin:/bin"};
  {
    FakeAgent agent(socket);
    std::printf("%-8s %-10s %12s %12s %8s\n", "answer", "served in", "anchor ms", "command ms",
                "ratio");
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{4096}})
      for (const std::size_t mib : {1u, 4u, 16u}) {
        // A JSON string of that many bytes, quotes and line feed included.
        const std::size_t bytes = mib * 1024 * 1024;
        std::string line = "\"" + std::string(bytes - 3, 'A') + "\"\n";
        agent.answer(line, chunk == 0 ? line.size() : chunk);
        std::vector<double> anchor, command;
        for (int i = 0; i < runs; ++i) {
          anchor.push_back(anchorSeconds(socket, line.size()));
          command.push_back(commandSeconds(env));
        }
        const double a = median(anchor) * 1000, c = median(command) * 1000;
        std::printf("%3zu MiB  %-10s %12.2f %12.2f %8.1f\n", mib, chunk == 0 ? "one send" : "4 KiB",
                    a, c, c / a);
        std::fflush(stdout);
      }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
