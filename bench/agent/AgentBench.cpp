// Agent requests through the socket: requests per second and median latency
// of `status`, one request line at a time on one connection, as an agent
// loop sends them.
//
//   anchor   a bare Unix-socket server that answers each line with a fixed
//            line from its connection thread: the transport's floor
//   server   our AgentServer with a page that answers at once: the
//            protocol, the hop to the main loop and back
//   app      the real application under its own Xvfb, `status` answered by
//            the page in WebKit
//   command  one `quorvel status` process per request, against the app,
//            beside spawning /bin/true (the process floor)
//
// Usage: agent_bench [REQUESTS]   (default 2000; the command runs a tenth)
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentServer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quorvel::agent::PageCallResult;

// Sent unchanged to the anchor, the server and the app, so their figures differ only by what
// answers.
const std::string kRequest = "{\"method\":\"status\",\"params\":[]}\n";
// The shape of the first page's status answer.
const std::string kAnswer =
    "{\"shell\":\"mac\",\"loadedAt\":1797608871722,\"lastCommand\":null,\"commands\":0,"
    "\"active\":0,\"models\":0,\"over\":false}";

// ok starts false, so every early return of a Figure counts as a failed measurement.
struct Figure {
  double perSecond = 0;
  double medianMicros = 0;
  bool ok = false;
};

// Returns a connected descriptor that the caller closes, or -1.
int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed struct supplies the terminator.
  // A longer path would be cut, so the directory must stay short.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One answer at a time is in flight, so a read never runs past its line.
bool readLine(int fd, std::string& line) {
  line.clear();
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal that interrupts the read is no failure; end of stream or another error is.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(chunk, static_cast<std::size_t>(n));
    // Looking at the last byte is enough because nothing follows the line feed. An answer split
    // over several reads simply keeps being appended.
    if (line.back() == '\n') {
      line.pop_back();
      return true;
    }
  }
}

// One connection, `count` request lines, each waited for.
Figure measure(const std::string& path, int count) {
  Figure figure;
  int fd = connectTo(path);
  if (fd < 0) return figure;
  std::vector<double> micros;
  // Reserved before the clock starts, so growing the vector is not timed.
  micros.reserve(static_cast<std::size_t>(count));
  std::string line;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a fatal SIGPIPE. A short send
    // also counts as failure and leaves ok false.
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(kRequest.size()) ||
        !readLine(fd, line)) {
      ::close(fd);
      return figure;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  std::sort(micros.begin(), micros.end());
  // The rate covers the whole loop, the median only the round trips: 2000 requests in 0.1 s give
  // 20000 per second.
  figure.perSecond = count / seconds;
  // For 2000 samples this is index 1000, the upper of the two middle values. An empty vector would
  // be out of range, so count must be at least 1; main ensures 10.
  figure.medianMicros = micros[micros.size() / 2];
  figure.ok = true;
  return figure;
}

// The floor: accept one connection, answer every line with the fixed answer.
Figure anchor(const std::string& dir, int count) {
  const std::string path = dir + "/anchor.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  // Listening starts before the thread does, so the client's connect can queue even if accept has
  // not been reached yet.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0)
    return {};
  std::thread server([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    std::string pending, reply = kAnswer + "\n";
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      // measure() closing its connection ends the stream here, which lets the join below finish.
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      // A read may hold part of a line or several, so the rest waits in pending and each complete
      // line gets one reply.
      while ((end = pending.find('\n')) != std::string::npos) {
        pending.erase(0, end + 1);
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
    ::close(fd);
  });
  Figure figure = measure(path, count);
  server.join();
  ::close(listener);
  return figure;
}

// Calls done before returning, so the measured time contains no page work, only the server's.
class InstantHost : public quorvel::agent::AgentHost {
 public:
  bool hasPage() override { return true; }
  void callPage(const std::string&, const std::string&,
                std::function<void(PageCallResult)> done) override {
    done({PageCallResult::Kind::string, kAnswer});
  }
  void present(const quorvel::core::Alert&, std::function<void(int)> done) override { done(1); }
};

// Our server on this process's main loop; the client runs on another thread.
Figure ourServer(const std::string& dir, int count) {
  // Declared before the server that uses it, so it is destroyed after it.
  InstantHost host;
  quorvel::agent::AgentServer server(host, dir + "/Quorvel/agent.sock");
  if (!server.start()) return {};
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Figure figure;
  std::thread client([&] {
    figure = measure(server.socketPath(), count);
    // Hands the quit to the default main context once the measurement is over; that lets
    // g_main_loop_run below return.
    g_main_context_invoke(
        nullptr,
        [](gpointer l) {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
  });
  g_main_loop_run(loop);
  // After the join the client thread has finished with figure, so reading it needs no lock.
  client.join();
  g_main_loop_unref(loop);
  return figure;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e, name = entry.substr(0, entry.find('='));
    // An inherited variable is dropped when extra has the same name: with HOME=/root inherited and
    // HOME=/tmp/x given, only the second remains. Names are compared up to the equals sign.
    if (std::none_of(extra.begin(), extra.end(),
                     [&](const std::string& x) { return x.substr(0, x.find('=')) == name; }))
      env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts a program with output to log; with report, descriptor 3 is a pipe
// whose first line is returned through *report.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& extra,
            const std::string& log, std::string* report = nullptr) {
  // The pointer arrays are built before the fork and point into args and env, which must stay
  // alive and unchanged until then.
  std::vector<std::string> env = environmentWith(extra);
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  // Both ends close themselves at exec; the copy that dup2 puts on descriptor 3 does not, so the
  // program inherits just that one.
  if (report && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (report) ::dup2(pipeFds[1], 3);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  // Closing the parent's write end lets a child that exits without reporting show up as end of
  // stream, not as a full wait.
  if (report) {
    ::close(pipeFds[1]);
    std::string line;
    pollfd p{pipeFds[0], POLLIN, 0};
    // Each byte may take up to 30 seconds. Reading singly stops right at the line feed, so "7\n"
    // is returned as "7"; on a timeout whatever has arrived is returned, perhaps nothing.
    while (::poll(&p, 1, 30000) > 0) {
      char c;
      if (::read(pipeFds[0], &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    ::close(pipeFds[0]);
    *report = line;
  }
  return pid;
}

int runAndWait(std::vector<std::string> args, const std::vector<std::string>& extra) {
  pid_t pid = spawn(std::move(args), extra, "/dev/null");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed exec shows up as 127, death by signal as -1, so a caller testing for 0 rejects both.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void end(pid_t pid) {
  // kill treats 0 and negative values as groups of processes, so a failed spawn's -1 must not
  // reach it.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Allows 500 waits of 10 ms, about 5 seconds, for a normal exit before SIGKILL; the child is
  // reaped either way.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

Figure processes(std::vector<std::string> args, const std::vector<std::string>& extra, int count) {
  std::vector<double> micros;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Each sample spans fork, exec, the program's run and the wait. One nonzero exit discards the
    // whole figure.
    auto t0 = Clock::now();
    if (runAndWait(args, extra) != 0) return {};
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(micros.begin(), micros.end());
  return {count / seconds, micros[micros.size() / 2], true};
}

// The ratio compares medians, so 30 us against 10 us prints x3.00. A failed anchor also fails the
// row, as there is nothing to divide by.
void print(const char* name, const Figure& ours, const Figure& anchor, const char* anchorName) {
  if (!ours.ok || !anchor.ok) {
    std::printf("%-8s measurement failed\n", name);
    return;
  }
  std::printf(
      "%-8s %9.0f req/s  median %8.1f us  | %-7s %9.0f req/s  median %8.1f us  | latency x%.2f\n",
      name, ours.perSecond, ours.medianMicros, anchorName, anchor.perSecond, anchor.medianMicros,
      ours.medianMicros / anchor.medianMicros);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and is raised to 10 like any small count.
  int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  std::string dir =
      (std::filesystem::temp_directory_path() / "quorvel-agent-bench-XXXXXX").string();
  // Replaces the X characters in dir itself, so dir names the created directory from here on.
  if (!::mkdtemp(dir.data())) return 1;

  Figure floor = anchor(dir, count);
  Figure server = ourServer(dir + "/server", count);
  print("server", server, floor, "anchor");

  const std::string bundle = QUORVEL_BUNDLE_DIR;
  std::string display, bus;
  // Xvfb chooses a free display and writes its number to descriptor 3, so the run does not collide
  // with a display in use.
  pid_t xvfb = spawn(
      {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {},
      dir + "/xvfb.log", &display);
  // A private session bus keeps the app from meeting a copy already running on the user's bus.
  pid_t dbus = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=3"}, {},
                     dir + "/dbus.log", &bus);
  // The app and the command share this environment, so both find the same socket under dir and the
  // user's own data stays out of the run.
  std::vector<std::string> env{"DISPLAY=:" + display,
                               "DBUS_SESSION_BUS_ADDRESS=" + bus,
                               "HOME=" + dir,
                               "XDG_DATA_HOME=" + dir + "/data", "XDG_RUNTIME_DIR=",
                               "XDG_CONFIG_HOME=" + dir + "/config",
                               "XDG_CACHE_HOME=" + dir + "/cache",
                               "GDK_BACKEND=x11",
                               "GTK_A11Y=none",
                               "NO_AT_BRIDGE=1"};
  pid_t app = spawn({bundle + "/Quorvel"}, env, dir + "/app.log");
  bool ready = false;
  // Up to 600 tries with 100 ms between them, so at least a minute passes before giving up. The
  // command's own success is the readiness test.
  for (int i = 0; i < 600 && !ready; ++i) {
    ready = runAndWait({bundle + "/Helpers/quorvel", "status"}, env) == 0;
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  if (ready) {
    Figure real = measure(dir + "/data/Quorvel/agent.sock", count);
    print("app", real, floor, "anchor");
    // A tenth of the requests but never below 10: 2000 gives 200 runs, 50 gives 10.
    int runs = std::max(10, count / 10);
    Figure command = processes({bundle + "/Helpers/quorvel", "status"}, env, runs);
    // Run with the same environment and count, so the ratio shows what the command costs beyond
    // starting a process.
    Figure spawnFloor = processes({"/bin/true"}, env, runs);
    print("command", command, spawnFloor, "true");
  } else {
    std::printf("app      did not answer; log in %s\n", dir.c_str());
  }
  // The app goes first, while the bus and display it depends on are still up.
  end(app);
  end(dbus);
  end(xvfb);
  // After a failed start the directory stays, because the message above points to the logs in it.
  if (ready) std::filesystem::remove_all(dir);
  return ready ? 0 : 1;
}
