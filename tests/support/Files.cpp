/*
 * Writes and reads whole files in binary mode, so bytes come back as they were given, and collects
 * a folder's entry names.
 */
#include "tests/support/Files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::testsupport {

void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The unnamed stream is closed at the end of this statement, before the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string fileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> entryNames(const std::string& folder) {
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    found.insert(entry.path().filename());
  }
  return found;
}

}  // namespace quorvel::testsupport
