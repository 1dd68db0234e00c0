// Writing a whole file so that readers see either the old contents or the new
// ones, never a part: the bytes go to a new temporary file in the target's
// folder, are flushed to the disk, and the temporary file is renamed over the
// target. On any failure the temporary file is removed and the target is left
// as it was.
//
// The new file gets the mode of the file it replaces, or the usual mode of a
// new file (0666 less the umask). A symbolic link at the path is replaced by
// the file, not followed.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::core {

// True when the bytes are at path. On failure, *error (if given) names the
// step and the system's reason.
bool replaceFile(const std::string& path, std::string_view bytes, std::string* error = nullptr);

}  // namespace quorvel::core
