/*
 * Gives each test a private X display and session bus, then starts the application on them and
 * drives it by running outside programs. SetUp builds up `env` in stages, since the display number
 * and bus address are known only once those servers report them. The application, the command and
 * xdotool are all started with that `env`, so a variable a test adds later reaches only processes
 * started afterwards. Nothing here is told when the application is ready or a window opens; the
 * helpers poll with pumpUntil and a time limit instead.
 */
#include "tests/e2e/AppFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "tests/support/Eventually.h"

namespace quorvel::e2e {

using namespace agent::testing;

// Empty output yields an empty vector, so a search that finds nothing counts as zero windows;
// "12\n\n34\n" yields "12" and "34".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

void AppFixture::SetUp() {
  int fd = -1;
  // Xvfb picks a free display number itself and writes it to descriptor 3, so tests running side
  // by side cannot clash; a report of 99 becomes DISPLAY=:99.
  xvfb = spawnProcess(
      {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {},
      tmp.path() + "/xvfb.log", &fd);
  auto display = readReport(fd);
  ::close(fd);
  ASSERT_TRUE(display && !display->empty()) << "Xvfb did not start";
  env.push_back("DISPLAY=:" + *display);
  bus = spawnProcess({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=3"}, {},
                     tmp.path() + "/dbus.log", &fd);
  auto address = readReport(fd);
  ::close(fd);
  ASSERT_TRUE(address && !address->empty()) << "dbus-daemon did not start";
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *address);
  // /run becomes XDG_RUNTIME_DIR, which must be open to its owner alone, hence the explicit mode
  // whatever the umask.
  for (const char* dir : {"/data", "/config", "/cache", "/run"})
    std::filesystem::create_directories(tmp.path() + dir);
  ::chmod((tmp.path() + "/run").c_str(), 0700);
  env.insert(env.end(),
             {"HOME=" + tmp.path(), "XDG_DATA_HOME=" + tmp.path() + "/data",
              "XDG_RUNTIME_DIR=" + tmp.path() + "/run", "XDG_CONFIG_HOME=" + tmp.path() + "/config",
              "XDG_CACHE_HOME=" + tmp.path() + "/cache", "GDK_BACKEND=x11", "GTK_A11Y=none",
              "NO_AT_BRIDGE=1",
              // GTK's GL renderer on Xvfb puts the web view's
              // frames on the screen seconds late (or never, for a
              // page with a canvas); with cairo a screenshot shows
              // the page as it is.
              "GSK_RENDERER=cairo",
              // GTK and WebKit keep process-lifetime allocations.
              "ASAN_OPTIONS=detect_leaks=0"});
}

void AppFixture::TearDown() {
  // The application goes first, while its bus and display still exist. GoogleTest calls this even
  // after a failed SetUp, so a pid may still be -1.
  endProcess(app);
  endProcess(bus);
  endProcess(xvfb);
}

std::string AppFixture::socketPath() const { return tmp.path() + "/run/Quorvel/agent.sock"; }

void AppFixture::startApp() {
  // A copy that finds the application's name still owned on the bus hands its
  // start to that owner and exits; right after a quit the bus may not have
  // seen the old copy go yet.
  const bool free = pumpUntil(
      [&] {
        const ProcessResult owner =
            runProcess({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                        "--object-path", "/org/freedesktop/DBus", "--method",
                        "org.freedesktop.DBus.NameHasOwner", "com.ostrevo.quorvel.mac"},
                       env);
        // gdbus prints "(false,)" for a free name; the status check keeps a failed call from
        // passing as free.
        return owner.status == 0 && owner.out.find("false") != std::string::npos;
      },
      60s);
  // A failed ASSERT returns from startApp only; the calling test carries on.
  ASSERT_TRUE(free) << "another copy still owns the application's name on the bus";
  app = spawnProcess({kApp}, env, tmp.path() + "/app.log");
  bool answering = pumpUntil([&] { return run({"status"}).status == 0; }, 120s);
  ASSERT_TRUE(answering) << "the page never answered; app log in " << tmp.path();
}

ProcessResult AppFixture::run(std::vector<std::string> args) {
  args.insert(args.begin(), kCommand);
  return runProcess(args, env);
}

ProcessResult AppFixture::xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  return runProcess(args, env);
}

// The anchors match the bare name alone: a window titled "Quorvel — Dinner with Ada" is not
// listed.
std::vector<std::string> AppFixture::windows() {
  return linesOf(xdotool({"search", "--name", "^Quorvel$"}).out);
}

// `before` must be taken ahead of the action that opens the window. With several new windows the
// last one listed wins; after 60 s without one the result is empty.
std::optional<std::string> AppFixture::newWindow(const std::vector<std::string>& before) {
  std::optional<std::string> found;
  pumpUntil(
      [&] {
        for (const auto& id : windows())
          if (std::find(before.begin(), before.end(), id) == before.end()) found = id;
        return found.has_value();
      },
      60s);
  return found;
}

void AppFixture::press(const std::string& window, const std::vector<std::string>& keys) {
  // A window found by name may not be mapped yet; focusing it would fail and
  // the keys would go to whichever window has the focus.
  pumpUntil(
      [&] {
        const auto shown = linesOf(xdotool({"search", "--onlyvisible", "--name", "."}).out);
        return std::find(shown.begin(), shown.end(), window) != shown.end();
      },
      30s);
  // The keys below name no window and go to whatever has the focus, so this must come first.
  xdotool({"windowfocus", "--sync", window});
  std::vector<std::string> args{"key", "--delay", "100"};
  args.insert(args.end(), keys.begin(), keys.end());
  xdotool(args);
}

bool AppFixture::pressUntil(const std::string& window, const std::vector<std::string>& keys,
                            const std::function<bool()>& done,
                            const std::function<bool()>& stillAsking,
                            std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    press(window, keys);
    // Measured after the press, which can itself take many seconds. With 22 s left the wait is 10
    // s before another press is considered; with 4 s left it is 4 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (pumpUntil(done, std::min<std::chrono::milliseconds>(left, std::chrono::seconds(10))))
      return true;
    if (!stillAsking()) return pumpUntil(done, left);
  }
  return done();
}

ProcessResult AppFixture::drawnFrame(const std::string& window, int x, int y) {
  ProcessResult frame;
  for (int attempt = 0; attempt < 4; ++attempt) {
    xdotool({"windowfocus", "--sync", window});
    // Shifting one pixel per attempt (900, 901, 902, 903) makes each retry a real pointer motion.
    xdotool({"mousemove", "--window", window, std::to_string(x + attempt), std::to_string(y)});
    frame = run({"frame", "[15000]"});
    if (frame.status == 0) break;
  }
  return frame;
}

void AppFixture::screenshot(const std::string& name) {
  std::filesystem::create_directories(kArtifacts);
  runProcess({"/usr/bin/import", "-window", "root", kArtifacts + "/" + name}, env);
}

}  // namespace quorvel::e2e
