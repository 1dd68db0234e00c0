// End-to-end harness: the real application binary on a private X server, with
// a temporary home and launch-check directory. Talks to the app only as a
// person or a harness would: its files, its window (title, keys, pixels) and
// its processes. Every process started here is ended here, by PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

namespace quorvel::e2e {

// Polls until a condition holds or the (generous) limit passes.
using testsupport::eventually;

std::string readFile(const std::string& path);

class ShellSession {
 public:
  // bundle: the bundle folder holding the Quorvel executable. launchCheck:
  // the value of QUORVEL_LAUNCH_CHECK (none: unset; "<dir>" means the
  // session's own launch-check directory).
  ShellSession(std::string bundle, std::optional<std::string> launchCheck = "<dir>");
  ~ShellSession();
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  bool startDisplay();  // a private Xvfb; false when none can start
  void startApp(const std::map<std::string, std::string>& extraEnv = {});
  bool appRunning();

  // Starts another program on the session's display; ended with the session.
  pid_t spawn(const std::vector<std::string>& argv);

  const std::string& home() const { return home_; }
  const std::string& launchDir() const { return launchDir_; }
  pid_t appPid() const { return app_; }
  std::string appLog() const;

  // Runs a program against the session's display; returns its stdout, or none
  // when it fails.
  std::optional<std::string> run(const std::vector<std::string>& argv);

  // The title of the app's window whose title begins with prefix.
  std::optional<std::string> windowTitle(const std::string& prefix);
  std::optional<std::string> windowId(const std::string& prefix);

  // The app's descendant processes named (in /proc/PID/comm) name.
  std::vector<pid_t> descendantsNamed(const std::string& name);

  bool screenshot(const std::string& path);

  // The app's unique name on the session bus, found by its PID; none without
  // a session bus.
  std::optional<std::string> busName();

 private:
  std::vector<std::string> environment(const std::map<std::string, std::string>& extra) const;

  std::string bundle_;
  std::optional<std::string> launchCheck_;
  testsupport::TempDir dir_{"quorvel-e2e"};  // removed once every process is stopped
  std::string base_, home_, launchDir_, display_;
  pid_t xvfb_ = -1, app_ = -1;
  std::vector<pid_t> others_;
};

}  // namespace quorvel::e2e
