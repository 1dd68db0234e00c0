// LaunchCheck: the unattended launch check.
//
// An outside harness sets QUORVEL_LAUNCH_CHECK (normally to a directory) and
// watches that directory. `active` and `directory` are each computed once per
// process on first use and cached; changing the environment later has no
// effect. The probe writes `launched` ("mounted\n") once the page has rendered
// into #root, retrying every 0.5 s; it never reports a failure (the harness
// judges a missing file by its own timeout). Main thread only. No GTK here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quorvel::launch {

using Environment = std::map<std::string, std::string>;

// The variables that switch the shell into its unattended modes, read from one
// snapshot of the environment. Only presence counts except for the updater
// exercise, which needs the value "1".
struct ShellEnvironment {
  bool launchCheck = false;         // QUORVEL_LAUNCH_CHECK present, any value
  std::string launchCheckValue;     // its value
  bool launchCheckUpdater = false;  // QUORVEL_LAUNCH_CHECK_UPDATER is exactly "1"
  bool selfTest = false;            // QUORVEL_SELFTEST present
  bool socket = false;              // QUORVEL_SOCKET present (its value is never read)

  static ShellEnvironment from(const Environment& env);
  static ShellEnvironment fromProcess();

  // No standard updater in launch checks, self-tests and socket runs.
  bool standardUpdaterAllowed() const { return !launchCheck && !selfTest && !socket; }
  // The launch-check updater exercise, given whether this build may update.
  bool updaterExerciseAllowed(bool updateEnabledBuild) const {
    return launchCheck && launchCheckUpdater && updateEnabledBuild && !selfTest && !socket;
  }
};

// The whole process environment as a map.
Environment processEnvironment();

namespace LaunchCheck {

inline constexpr int kProbeAttempts = 40;
inline constexpr std::chrono::milliseconds kProbeInterval{500};

// Cached on first use.
bool active();
std::optional<std::string> directory();

// The uncached rule behind directory(): the value names an existing directory.
std::optional<std::string> directoryFor(const ShellEnvironment& env);

// Writes `name` with `content` into dir, replacing any earlier file; write
// errors are ignored.
void writeFile(const std::string& dir, const std::string& name, const std::string& content);

// Asks the page how many elements #root holds; calls done with the count, or
// none on a script error. Returns false when the web view is gone (then done
// is never called).
using RootCount = std::function<bool(std::function<void(std::optional<std::int64_t>)> done)>;

// The probe into the cached directory; does nothing without one.
void probe(RootCount rootCount, int attempts = kProbeAttempts);

// The probe into a given directory, with the retry interval given.
void probeInto(const std::string& dir, RootCount rootCount, int attempts,
               std::chrono::milliseconds interval = kProbeInterval);

}  // namespace LaunchCheck
}  // namespace quorvel::launch
