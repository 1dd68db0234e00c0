// Reading back what a test wrote: a whole file, and the names in a folder.
#pragma once

#include <set>
#include <string>

namespace quorvel::testsupport {

// The file's bytes; empty when it cannot be read.
std::string fileContents(const std::string& path);

// The names of the folder's entries (hidden ones included).
std::set<std::string> entryNames(const std::string& folder);

}  // namespace quorvel::testsupport
