// Shared pieces of the Messages reader tests: a private temporary folder and
// small readers of the JSON the records encode to.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/support/TempDir.h"

namespace quorvel::messages::testing {

// A fresh folder under the system temporary directory, removed with
// everything in it when the object dies.
using quorvel::testsupport::TempDir;

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace quorvel::messages::testing
