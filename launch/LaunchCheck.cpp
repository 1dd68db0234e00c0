/*
 * Reads the unattended-mode switches from the environment and, when a launch check names a
 * directory, reports there that the page has rendered. probe takes the cached directory and hands
 * over to probeInto, which asks for the element count and then writes the file or posts another
 * round to the main loop. Nothing blocks between rounds.
 */
#include "launch/LaunchCheck.h"

#include <glib.h>

#include <filesystem>
#include <memory>

#include "core/MainThread.h"
#include "models/FilePrimitives.h"

namespace quorvel::launch {

ShellEnvironment ShellEnvironment::from(const Environment& env) {
  ShellEnvironment result;
  if (auto it = env.find("QUORVEL_LAUNCH_CHECK"); it != env.end()) {
    result.launchCheck = true;
    result.launchCheckValue = it->second;
  }
  if (auto it = env.find("QUORVEL_LAUNCH_CHECK_UPDATER"); it != env.end())
    result.launchCheckUpdater = it->second == "1";
  result.selfTest = env.count("QUORVEL_SELFTEST") != 0;
  result.socket = env.count("QUORVEL_SOCKET") != 0;
  return result;
}

ShellEnvironment ShellEnvironment::fromProcess() { return from(processEnvironment()); }

Environment processEnvironment() {
  Environment env;
  g_auto(GStrv) list = g_get_environ();
  for (char** entry = list; entry && *entry; ++entry) {
    std::string pair = *entry;
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first equals sign, so a value may hold more of them: A=b=c gives A and b=c. If
    // a name repeats, emplace keeps the first entry.
    env.emplace(pair.substr(0, eq), pair.substr(eq + 1));
  }
  return env;
}

namespace LaunchCheck {

bool active() {
  static const bool cached = ShellEnvironment::fromProcess().launchCheck;
  return cached;
}

std::optional<std::string> directoryFor(const ShellEnvironment& env) {
  if (!env.launchCheck || env.launchCheckValue.empty()) return std::nullopt;
  std::error_code ec;
  // The error_code form does not throw: a path that cannot be examined counts as no directory.
  if (!std::filesystem::is_directory(env.launchCheckValue, ec)) return std::nullopt;
  return env.launchCheckValue;
}

std::optional<std::string> directory() {
  static const std::optional<std::string> cached = directoryFor(ShellEnvironment::fromProcess());
  return cached;
}

void writeFile(const std::string& dir, const std::string& name, const std::string& content) {
  // Through a flushed temporary file and a rename, so a watching harness never
  // reads a half-written file, and the file is on disk once it is seen.
  try {
    ostrevo::models::atomicWrite(content, std::filesystem::path(dir) / name, 0644, dir);
  } catch (const std::exception&) {
    // Nobody to tell: the harness sees the file missing.
  }
}

void probeInto(const std::string& dir, RootCount rootCount, int attempts,
               std::chrono::milliseconds interval) {
  // The answer and the timer come after this call may have returned, so both lambdas share
  // ownership of the count function.
  auto shared = std::make_shared<RootCount>(std::move(rootCount));
  (*shared)([dir, shared, attempts, interval](std::optional<std::int64_t> count) {
    if (count && *count > 0) {
      writeFile(dir, "launched", "mounted\n");
      return;
    }
    // attempts includes the current round: 40 rounds at 500 ms have 39 waits, about 19.5 s plus
    // the time the answers take.
    if (attempts <= 1) return;
    core::postToMainAfter(interval, [dir, shared, attempts, interval] {
      probeInto(dir, *shared, attempts - 1, interval);
    });
  });
}

void probe(RootCount rootCount, int attempts) {
  auto dir = directory();
  if (!dir) return;
  probeInto(*dir, std::move(rootCount), attempts);
}

}  // namespace LaunchCheck
}  // namespace quorvel::launch
