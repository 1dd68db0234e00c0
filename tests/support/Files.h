// Files of a test's own: writing one (its folders made on the way), reading one
// back, and the names in a folder.
#pragma once

#include <set>
#include <string>

namespace quorvel::testsupport {

// Writes the bytes as the whole file, making its folders first.
void writeFile(const std::string& path, const std::string& bytes);

// The file's bytes; empty when it cannot be read.
std::string fileContents(const std::string& path);

// The names of the folder's entries (hidden ones included).
std::set<std::string> entryNames(const std::string& folder);

}  // namespace quorvel::testsupport
