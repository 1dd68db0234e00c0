// Small helpers shared by the contacts tests: temporary folders and files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/TempDir.h"

namespace quorvel::messages::contactstest {

namespace fs = std::filesystem;

using quorvel::testsupport::TempDir;

// Binary mode keeps CR and LF bytes as given on every platform. The stream closes on return, so
// callers can read the file at once.
inline void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Ends with a line break, so results can be concatenated into one file.
inline std::string oneCard(const char* name, const char* tel) {
  return std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:") + name + "\r\nTEL:" + tel +
         "\r\nEND:VCARD\r\n";
}

}  // namespace quorvel::messages::contactstest
