/*
 * Drives the application from outside through child processes, X tools and /proc. spawnLogged()
 * starts the long-lived processes with their output appended to log files, while run() waits for
 * short tools such as xdotool and gdbus and hands back their stdout. Both take their variables
 * from environment(), which copies display_, so startDisplay() has to succeed before anything that
 * needs a window. The window, process and bus lookups each take one snapshot, so a caller that
 * expects a change has to poll them.
 */
#include "ShellHarness.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorvel::e2e {
namespace fs = std::filesystem;

namespace {

// Returns the child's pid, or -1 when it could not be started. The pointer arrays borrow the
// strings of argv and env, so both must stay alive until the spawn returns, and argv needs at
// least the program name.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& log, int keepFd = -1) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Has to come after the open of descriptor 1, because the actions run in the order they were
  // added and stderr is to land in the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  (void)keepFd;  // inherited: it is opened without close-on-exec
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno, and pid is not reliable after a
  // failure, so it is put back to -1.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Asks with SIGTERM, polls 100 times at 50 ms (about 5 seconds), then uses SIGKILL and reaps. The
// pid becomes -1 afterwards, so a second call does nothing. The guard matters because kill()
// treats zero and negative pids as groups of processes.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// The command name sits in parentheses and may itself hold spaces or parentheses, so parsing
// starts after the last one. For "42 (a) b) S 7 ..." the rest is "S 7 ...", which gives parent 7.
// A process that has already gone reads as empty text and yields none.
std::optional<pid_t> parentOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t ppid;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

}  // namespace

// Reads to the end of the stream instead of asking for a size, since /proc files report a size of
// 0. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ShellSession::ShellSession(std::string bundle, std::optional<std::string> launchCheck)
    : bundle_(std::move(bundle)), launchCheck_(std::move(launchCheck)) {
  base_ = dir_.path();
  home_ = base_ + "/home";
  launchDir_ = base_ + "/launch";
  fs::create_directories(home_);
  fs::create_directories(launchDir_);
}

// Clients stop before the X server, so none loses its display while shutting down. dir_ is
// destroyed only after this body, which keeps the logs in place until then.
ShellSession::~ShellSession() {
  for (pid_t& pid : others_) stop(pid);
  stop(app_);
  stop(xvfb_);
}

bool ShellSession::startDisplay() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // Only the read end is closed on exec. The write end must survive into Xvfb, which is given its
  // number through -displayfd.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  xvfb_ = spawnLogged({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                       "-nolisten", "tcp", "-noreset"},
                      {std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin")},
                      base_ + "/xvfb.log", fds[1]);
  // The parent's copy of the write end has to go, or the read loop would never see end of file if
  // Xvfb exited without reporting a number.
  close(fds[1]);
  if (xvfb_ < 0) {
    close(fds[0]);
    return false;
  }
  std::string number;
  char c;
  // Xvfb writes the display number and a line feed once it accepts clients.
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return false;
  display_ = ":" + number;
  return true;
}

// Later assignments win: inherited variables first, then the session's own, then extra, which can
// therefore override even HOME or DISPLAY.
std::vector<std::string> ShellSession::environment(
    const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string pair = *e;
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string name = pair.substr(0, eq);
    // Drops settings from the developer's own session; rfind with position 0 is a prefix test.
    if (name.rfind("QUORVEL_", 0) == 0 || name.rfind("XDG_", 0) == 0 || name == "WAYLAND_DISPLAY")
      continue;
    env[name] = pair.substr(eq + 1);
  }
  env["HOME"] = home_;
  env["XDG_DATA_HOME"] = home_ + "/.local/share";
  env["XDG_CONFIG_HOME"] = home_ + "/.config";
  env["XDG_CACHE_HOME"] = home_ + "/.cache";
  env["XDG_RUNTIME_DIR"] = base_;  // private, mode 0700
  env["DISPLAY"] = display_;
  env["GDK_BACKEND"] = "x11";
  env["GTK_A11Y"] = "none";
  env["NO_AT_BRIDGE"] = "1";
  // GTK and WebKit keep process-lifetime allocations by design.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  if (launchCheck_)
    env["QUORVEL_LAUNCH_CHECK"] = *launchCheck_ == "<dir>" ? launchDir_ : *launchCheck_;
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> list;
  for (const auto& [k, v] : env) list.push_back(k + "=" + v);
  return list;
}

// A failed start leaves app_ at -1, which appRunning() reports as false.
void ShellSession::startApp(const std::map<std::string, std::string>& extraEnv) {
  app_ = spawnLogged({bundle_ + "/Quorvel"}, environment(extraEnv), base_ + "/app.log");
}

pid_t ShellSession::spawn(const std::vector<std::string>& argv) {
  pid_t pid = spawnLogged(argv, environment({}), base_ + "/others.log");
  if (pid > 0) others_.push_back(pid);
  return pid;
}

bool ShellSession::appRunning() { return app_ > 0 && waitpid(app_, nullptr, WNOHANG) == 0; }

std::string ShellSession::appLog() const { return readFile(base_ + "/app.log"); }

// Blocks until the program exits. None covers a failed start, a non-zero exit and death by signal
// alike; a success without output is an empty string.
std::optional<std::string> ShellSession::run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env = environment({});
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* out = nullptr;
  int status = 0;
  GError* error = nullptr;
  bool ok = g_spawn_sync(nullptr, args.data(), envp.data(),
                         GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                         nullptr, &out, nullptr, &status, &error);
  if (error) g_error_free(error);
  std::string text = out ? out : "";
  g_free(out);
  if (!ok || !g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return text;
}

// xdotool reads the prefix as a regular expression and fails when nothing matches, which becomes
// none. With several matches the first id is taken.
std::optional<std::string> ShellSession::windowId(const std::string& prefix) {
  auto ids = run({"xdotool", "search", "--onlyvisible", "--name", "^" + prefix});
  if (!ids) return std::nullopt;
  std::istringstream lines(*ids);
  std::string id;
  if (!(lines >> id)) return std::nullopt;
  return id;
}

std::optional<std::string> ShellSession::windowTitle(const std::string& prefix) {
  auto id = windowId(prefix);
  if (!id) return std::nullopt;
  auto name = run({"xdotool", "getwindowname", *id});
  if (!name) return std::nullopt;
  while (!name->empty() && name->back() == '\n') name->pop_back();
  // Checks the prefix again literally, as the title may have changed between the two xdotool
  // calls.
  if (name->rfind(prefix, 0) != 0) return std::nullopt;
  return name;
}

// Climbs from each process with a matching name through its parents until it meets app_ or runs
// out at pid 1. The climb starts at the parent, so the app itself is not listed. The kernel cuts
// comm to 15 characters, so a longer name cannot match.
std::vector<pid_t> ShellSession::descendantsNamed(const std::string& name) {
  std::vector<pid_t> found;
  if (app_ <= 0) return found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string file = entry.path().filename().string();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(file);
    std::string comm = readFile("/proc/" + file + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    for (std::optional<pid_t> up = parentOf(pid); up && *up > 1; up = parentOf(*up)) {
      if (*up == app_) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

std::optional<std::string> ShellSession::busName() {
  if (!getenv("DBUS_SESSION_BUS_ADDRESS")) return std::nullopt;
  auto names = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
  if (!names) return std::nullopt;
  std::string text = *names;
  // Unique names begin with a colon, so a quote followed by a colon marks one in the printed list.
  // From ':1.5' the substring taken is :1.5, without its quotes.
  for (size_t at = text.find("':"); at != std::string::npos; at = text.find("':", at + 1)) {
    size_t end = text.find('\'', at + 1);
    std::string name = text.substr(at + 1, end - at - 1);
    auto pid = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method",
                    "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
    // The comma ends the number: pid 424 must not match a reply of "uint32 4242,".
    if (pid && pid->find("uint32 " + std::to_string(app_) + ",") != std::string::npos) return name;
  }
  return std::nullopt;
}

bool ShellSession::screenshot(const std::string& path) {
  return run({"import", "-window", "root", path}).has_value();
}

}  // namespace quorvel::e2e
