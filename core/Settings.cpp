#include "core/Settings.h"

#include <glib.h>

#include <filesystem>
#include <functional>

#include "core/Paths.h"

namespace quorvel::core {
namespace {

// The file's keys (the caller's to free); empty when there is no file. Sets
// readable to false when a file is there but cannot be read or parsed, so
// that no write replaces it.
GKeyFile* load(const std::string& path, bool* readable = nullptr) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  bool loaded = g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error);
  if (readable) *readable = loaded || g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
  return g_steal_pointer(&file);
}

bool save(const std::string& path, GKeyFile* file) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  // g_key_file_save_to_file writes a temporary file and renames it.
  return g_key_file_save_to_file(file, path.c_str(), nullptr);
}

bool change(const std::string& path, const std::function<void(GKeyFile*)>& edit) {
  bool readable = true;
  g_autoptr(GKeyFile) file = load(path, &readable);
  if (!readable) return false;  // a file the person broke is theirs to mend, not ours to drop
  edit(file);
  return save(path, file);
}

}  // namespace

Settings::Settings(std::string path) : path_(std::move(path)) {}

std::string Settings::defaultPath() {
  return (std::filesystem::path(userConfigDir()) / "Quorvel" / "settings.ini").string();
}

Settings& Settings::shared() {
  static Settings* settings = new Settings(defaultPath());  // lives for the process
  return *settings;
}

std::optional<std::string> Settings::string(std::string_view key, std::string_view group) const {
  g_autoptr(GKeyFile) file = load(path_);
  g_autofree char* value =
      g_key_file_get_string(file, std::string(group).c_str(), std::string(key).c_str(), nullptr);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<bool> Settings::boolean(std::string_view key, std::string_view group) const {
  auto text = string(key, group);
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

bool Settings::setString(std::string_view key, std::string_view value, std::string_view group) {
  return change(path_, [&](GKeyFile* file) {
    g_key_file_set_string(file, std::string(group).c_str(), std::string(key).c_str(),
                          std::string(value).c_str());
  });
}

bool Settings::setBoolean(std::string_view key, bool value, std::string_view group) {
  return change(path_, [&](GKeyFile* file) {
    g_key_file_set_boolean(file, std::string(group).c_str(), std::string(key).c_str(), value);
  });
}

bool Settings::remove(std::string_view key, std::string_view group) {
  return change(path_, [&](GKeyFile* file) {
    g_key_file_remove_key(file, std::string(group).c_str(), std::string(key).c_str(), nullptr);
  });
}

}  // namespace quorvel::core
