/*
 * Locates the server program inside a bundle directory and works out the default state directory
 * from the environment. Nothing is cached, so each call sees the current files and variables.
 */
#include "models/LlamaServerConfiguration.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "models/PathWalk.h"

namespace ostrevo::models {

namespace fs = std::filesystem;

bool isExecutableFile(const fs::path& path) {
  struct stat st {};
  // stat follows links, so the target decides. The regular-file test is needed because a
  // searchable directory also passes X_OK.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> bundledLlamaServer(const fs::path& bundleDirectory) {
  const fs::path candidate = standardized(bundleDirectory / "Helpers" / "llama-server");
  if (!isExecutableFile(candidate)) return std::nullopt;
  return candidate;
}

fs::path defaultLlamaServerStateDirectory() {
  fs::path base;
  // A relative or empty value is ignored like an unset one.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : g_get_home_dir()) / ".local" / "state";
  }
  return standardized(base / "Ostrevo" / "llama-server");
}

}  // namespace ostrevo::models
