/*
 * Finds the per-user folders through GLib, and the bundle with its version from the running
 * executable's own location.
 */
#include "core/Paths.h"

#include <glib.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace quorvel::core {

std::string homeDir() { return g_get_home_dir(); }
std::string userDataDir() { return g_get_user_data_dir(); }
std::string userCacheDir() { return g_get_user_cache_dir(); }
std::string userConfigDir() { return g_get_user_config_dir(); }

std::string executableDir() {
  std::error_code ec;
  // The error_code overload reports a failed lookup as an empty result, not an exception.
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

std::string bundleDir() {
  std::filesystem::path dir = executableDir();
  // An executable in /opt/app/Helpers gives /opt/app; one in /opt/app gives /opt/app itself.
  if (dir.filename() == "Helpers") return dir.parent_path().string();
  return dir.string();
}

std::optional<std::string> bundleVersion() {
  std::ifstream in(bundleDir() + "/Resources/info.json", std::ios::binary);
  if (!in) return std::nullopt;
  // With exceptions off, malformed JSON yields a discarded value, which the is_object test turns
  // into none.
  nlohmann::json info = nlohmann::json::parse(in, nullptr, false);
  if (!info.is_object()) return std::nullopt;
  auto version = info.find("bundleVersion");
  if (version == info.end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

}  // namespace quorvel::core
