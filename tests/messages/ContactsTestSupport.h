// Small helpers shared by the contacts tests: temporary folders and files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quorvel::messages::contactstest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "quorvel-contacts-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error code, remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void writeFile(const fs::path& path, std::string_view text) {
  // Binary mode keeps the bytes exactly as given, so CRLF line ends survive on every platform.
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string oneCard(const char* name, const char* tel) {
  // vCard lines end in CRLF.
  return std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:") + name + "\r\nTEL:" + tel +
         "\r\nEND:VCARD\r\n";
}

}  // namespace quorvel::messages::contactstest
