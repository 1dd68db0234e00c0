// Settings: the person's preferences, a GKeyFile at
// $XDG_CONFIG_HOME/Quorvel/settings.ini.
//
// Every read loads the file afresh, so a value another process (or the person,
// with an editor) wrote in the meantime counts; every write loads, changes one
// key and saves the whole file atomically (a temporary file renamed over it).
// A missing or unreadable file reads as empty; a file that is there but cannot
// be parsed is never overwritten (writes fail). Main thread only: there is no
// lock between two writers of the same process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core {

class Settings {
 public:
  // The group of the application's own preferences.
  static constexpr const char* kGroup = "Quorvel";

  explicit Settings(std::string path);

  // The application's settings file.
  static Settings& shared();
  static std::string defaultPath();

  const std::string& path() const { return path_; }

  std::optional<std::string> string(std::string_view key, std::string_view group = kGroup) const;
  // "true"/"false" as GKeyFile writes them; anything else is absent.
  std::optional<bool> boolean(std::string_view key, std::string_view group = kGroup) const;

  // False when the file could not be written (the value is then not kept).
  bool setString(std::string_view key, std::string_view value, std::string_view group = kGroup);
  bool setBoolean(std::string_view key, bool value, std::string_view group = kGroup);
  bool remove(std::string_view key, std::string_view group = kGroup);

 private:
  std::string path_;
};

}  // namespace quorvel::core
