#include "tests/support/TempDir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>

namespace quorvel::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  path_ = std::move(pattern);
}

TempDir::~TempDir() {
  // A test may have taken the write bit off a folder inside; give it back so
  // that nothing stays behind.
  std::error_code ignored;
  ::chmod(path_.c_str(), 0700);
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ignored);
}

}  // namespace quorvel::testsupport
