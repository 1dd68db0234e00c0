// How a llama-server is run and supervised: the program, where the shared
// state lives, the server's settings and the supervisor's time limits; and
// where the program and the state directory are found by default. Plain
// values: nothing here starts or checks anything.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace ostrevo::models {

struct LlamaServerConfiguration {
  // The server program; see bundledLlamaServer().
  std::filesystem::path executable;
  // Shared by every client of the same server; see defaultLlamaServerStateDirectory().
  std::filesystem::path stateDirectory;
  int contextSize = 32768;  // -c
  int gpuLayers = 999;      // -ngl
  // An owned server unused this long is stopped.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(300)};
  // Longest wait for a new server to answer.
  std::chrono::milliseconds startupTimeout{std::chrono::seconds(300)};
  // SIGTERM to SIGKILL; also added to startupTimeout when waiting for the start lock.
  std::chrono::milliseconds stopTimeout{std::chrono::seconds(10)};
  // Longest wait for a killed server to be reaped.
  std::chrono::milliseconds exitTimeout{1500};
  // Readiness and lock polling.
  std::chrono::milliseconds pollInterval{250};
  // Whether servers are found and recorded through llama-server.json.
  bool shareServers = true;
  // Where etc/llama.cpp/config.ini is looked for: "/" except in tests.
  std::filesystem::path systemConfigRoot = "/";
  // Called on the idle monitor's thread after an idle check left the shared
  // server or stopped the owned one. Optional.
  std::function<void()> onIdleStop;
};

// Whether path is a regular file this process may execute (links followed).
bool isExecutableFile(const std::filesystem::path& path);

// BUNDLE/Helpers/llama-server when it is an executable file, else nothing.
std::optional<std::filesystem::path> bundledLlamaServer(
    const std::filesystem::path& bundleDirectory);

// $XDG_STATE_HOME/Ostrevo/llama-server ($XDG_STATE_HOME defaults to ~/.local/state).
std::filesystem::path defaultLlamaServerStateDirectory();

}  // namespace ostrevo::models
