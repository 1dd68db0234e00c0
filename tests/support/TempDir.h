// A fresh private folder (mode 0700) under the system's temporary directory,
// removed with everything in it when the object goes, read-only parts
// included. The prefix names the folder so a leftover says whose it was.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::testsupport {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quorvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const {
    return std::filesystem::path(path_) / name;
  }
  std::string file(std::string_view name) const { return (*this / name).string(); }

 private:
  std::string path_;
};

}  // namespace quorvel::testsupport
