// Large answers through the `quorvel` command: the time from start to exit of
// the real command reading one answer line of 1, 4 and 16 MiB from a plain
// Unix-socket server that speaks the agent line protocol: one request line
// in, one answer line out. Two shapes: a JSON string, and an object
// {"png": base64, "width", "height"} as a rendered image comes back.
//
//   anchor   a minimal reader in this process: connect, send the request
//            line, read until the answer's line feed, looking at each byte
//            once: the floor of moving those bytes through the socket
//   program  the anchor's reading as a program of its own (libc only),
//            started like the command: shows what is only a program's start
//   command  one `quorvel status` process, its output to /dev/null
//   goal     command <= 2 x anchor (and beside it the ratio to the program)
//
// Each size is served twice: in one send, as AgentServer writes it, and in
// 4 KiB writes, as an answer arrives that the reader keeps up with (many
// small reads). Each figure is the median of RUNS (default 5). The floor of
// starting the command at all (a 2-byte answer) is printed beside them.
//
// Then `quorvel -o FILE render` of a 100 MiB answer (75 MiB of video as
// base64): its time, and its peak resident memory from wait4's ru_maxrss,
// goal <= 32 MiB whatever the answer's size.
//
// Usage: command_answer_bench [RUNS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <fstream>
#include <random>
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

struct Run {
  double seconds = 0;
  long peakKiB = 0;  // ru_maxrss
  int status = -1;
};

// Starts the programs measured. A child forked at the start of main, while
// this process is still small: a program spawned from here once it holds a
// 100 MiB answer would be charged that memory in its ru_maxrss (the kernel
// counts the address space it replaces at exec, which a vfork shares).
class Spawner {
 public:
  Spawner() {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      serve(down[0], up[1]);
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~Spawner() {
    ::close(to_);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  // Runs argv[0] with argv and env, its output to /dev/null.
  Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::string message;
    auto add = [&](const std::vector<std::string>& list) {
      message += std::to_string(list.size()) + '\n';
      for (const auto& item : list) message += item + '\0';
    };
    add(argv);
    add(env);
    const std::uint32_t size = static_cast<std::uint32_t>(message.size());
    if (!writeAll(to_, &size, sizeof size) || !writeAll(to_, message.data(), size)) std::exit(1);
    Run result;
    if (!readAll(from_, &result, sizeof result)) std::exit(1);
    return result;
  }

 private:
  static bool writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool readAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = ::read(fd, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static void serve(int in, int out) {
    for (;;) {
      std::uint32_t size = 0;
      if (!readAll(in, &size, sizeof size)) return;
      std::string message(size, '\0');
      if (!readAll(in, message.data(), size)) return;
      std::size_t at = 0;
      auto take = [&] {
        std::vector<std::string> list;
        const std::size_t line = message.find('\n', at);
        const std::size_t count = std::stoul(message.substr(at, line - at));
        at = line + 1;
        for (std::size_t i = 0; i < count; ++i) {
          const std::size_t end = message.find('\0', at);
          list.push_back(message.substr(at, end - at));
          at = end + 1;
        }
        return list;
      };
      std::vector<std::string> argv = take(), env = take();
      std::vector<char*> args, envp;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      Run result;
      const auto start = Clock::now();
      pid_t pid = -1;
      if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
        int status = 0;
        struct rusage usage {};
        ::wait4(pid, &status, 0, &usage);
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        result.peakKiB = usage.ru_maxrss;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      posix_spawn_file_actions_destroy(&actions);
      if (!writeAll(out, &result, sizeof result)) return;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

Spawner* spawner = nullptr;

Run commandRun(const std::vector<std::string>& env, std::vector<std::string> args) {
  args.insert(args.begin(), kCommand);
  const Run run = spawner->run(args, env);
  if (run.status != 0) {
    std::fprintf(stderr, "%s exited with status %d\n", args[0].c_str(), run.status);
    std::exit(1);
  }
  return run;
}

// The same reading as the anchor, as a program of its own started like the
// command: what of the command's time is only a program's start.
double plainSeconds(const std::vector<std::string>& env, const std::string& socket) {
  const Run run = spawner->run({PLAIN_ANSWER_READER, socket}, env);
  if (run.status != 0) {
    std::fprintf(stderr, "the plain reader exited with status %d\n", run.status);
    std::exit(1);
  }
  return run.seconds;
}

double commandSeconds(const std::vector<std::string>& env) {
  return commandRun(env, {"status"}).seconds;
}

// Fast enough for 75 MiB: eight bytes per draw.
std::string randomBytes(std::size_t size) {
  std::mt19937_64 random(3);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

std::string base64(const std::string& bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t g = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                            std::uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) text.push_back(digits[(g >> shift) & 63]);
  }
  if (i < bytes.size()) {
    std::uint32_t g = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) g |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    text.push_back(digits[(g >> 18) & 63]);
    text.push_back(digits[(g >> 12) & 63]);
    text.push_back(i + 1 < bytes.size() ? digits[(g >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Spawner programs;
  spawner = &programs;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char pattern[] = "/tmp/quorvel-answer-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  std::filesystem::create_directories(dir + "/data/Quorvel");
  const std::string socket = dir + "/data/Quorvel/agent.sock";
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir + "/data", "XDG_RUNTIME_DIR=", "HOME=" + dir,
                                        "PATH=/usr/bin:/bin"};
  bool allMet = true;
  {
    FakeAgent agent(socket);
    agent.answer("0\n", 2);
    std::vector<double> floor, plainFloor;
    long floorPeak = 0;
    for (int i = 0; i < runs * 2; ++i) {
      const Run run = commandRun(env, {"status"});
      floor.push_back(run.seconds);
      floorPeak = std::max(floorPeak, run.peakKiB);
      plainFloor.push_back(plainSeconds(env, socket));
    }
    std::printf(
        "start floor, a 2-byte answer: quorvel %.2f ms (peak %.1f MiB), the plain reader "
        "program %.2f ms\n\n",
        median(floor) * 1000, floorPeak / 1024.0, median(plainFloor) * 1000);
    std::printf("%-8s %-7s %-9s %10s %10s %10s %7s %-8s %7s %s\n", "answer", "shape", "served in",
                "anchor ms", "program ms", "command ms", "ratio", "goal<=2x", "ratio",
                "vs program");
    for (const char* shape : {"string", "object"})
      for (const std::size_t chunk : {std::size_t{0}, std::size_t{4096}})
        for (const std::size_t mib : {1u, 4u, 16u}) {
          // That many bytes, line feed included.
          const std::size_t bytes = mib * 1024 * 1024;
          const std::string head = std::string(shape) == "string" ? "\"" : "{\"png\":\"";
          const std::string tail =
              std::string(shape) == "string" ? "\"\n" : "\",\"width\":1170,\"height\":2532}\n";
          std::string line = head + std::string(bytes - head.size() - tail.size(), 'A') + tail;
          agent.answer(line, chunk == 0 ? line.size() : chunk);
          std::vector<double> anchor, program, command;
          for (int i = 0; i < runs; ++i) {
            anchor.push_back(anchorSeconds(socket, line.size()));
            program.push_back(plainSeconds(env, socket));
            command.push_back(commandSeconds(env));
          }
          const double a = median(anchor) * 1000, p = median(program) * 1000,
                       c = median(command) * 1000;
          const bool met = c / a <= 2.0;
          allMet = allMet && met;
          std::printf("%3zu MiB  %-7s %-9s %10.2f %10.2f %10.2f %7.2f %-8s %7.2f %s\n", mib, shape,
                      chunk == 0 ? "one send" : "4 KiB", a, p, c, c / a, met ? "met" : "NOT met",
                      c / p, c / p <= 2.0 ? "met" : "NOT met");
          std::fflush(stdout);
        }

    // -o of a 100 MiB answer.
    const std::string video = randomBytes(75 * 1024 * 1024);
    const std::string line =
        "{\"mp4\":\"" + base64(video) + "\",\"frames\":1000,\"seconds\":400}\n";
    agent.answer(line, line.size());
    const std::string file = dir + "/video.mp4";
    std::vector<double> times;
    long peak = 0;
    for (int i = 0; i < std::max(3, runs / 2); ++i) {
      const Run run = commandRun(env, {"-o", file, "render"});
      times.push_back(run.seconds);
      peak = std::max(peak, run.peakKiB);
    }
    if (std::filesystem::file_size(file) != video.size()) {
      std::fprintf(stderr, "quorvel -o wrote %ju bytes, expected %zu\n",
                   static_cast<std::uintmax_t>(std::filesystem::file_size(file)), video.size());
      return 1;
    }
    std::vector<double> anchor;
    for (int i = 0; i < std::max(3, runs / 2); ++i)
      anchor.push_back(anchorSeconds(socket, line.size()));
    const double peakMiB = peak / 1024.0;
    const bool met = peakMiB <= 32.0;
    allMet = allMet && met;
    std::printf(
        "\nquorvel -o of a %.0f MiB answer: %.1f ms (the plain reader of its bytes %.1f ms, "
        "%.2fx); peak memory %.1f MiB (%.3f of the answer), goal <= 32 MiB: %s\n",
        line.size() / 1048576.0, median(times) * 1000, median(anchor) * 1000,
        median(times) / median(anchor), peakMiB, peakMiB * 1048576.0 / line.size(),
        met ? "met" : "NOT met");
  }
  std::printf("goals: %s\n", allMet ? "all met" : "NOT all met");
  std::filesystem::remove_all(dir);
  return 0;
}
