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

#include "core/FileDescriptor.h"

namespace quorvel::core {

// True when the bytes are at path. On failure, *error (if given) names the
// step and the system's reason.
bool replaceFile(const std::string& path, std::string_view bytes, std::string* error = nullptr);

// The same for bytes that arrive in pieces: each write() goes to the
// temporary file at once, and commit() flushes it and renames it over the
// target. Until then the target is as it was; destroyed without a commit, or
// after any failure, the temporary file is removed.
class FileReplacement {
 public:
  // Creates the temporary file in the target's folder; ok() says whether.
  explicit FileReplacement(std::string path);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // False after any failure; error() then names the step and the reason.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  bool write(std::string_view bytes);
  // True when the bytes written are at the path. Once only.
  bool commit();

 private:
  bool fail(const std::string& step, int code);
  std::string path_;
  std::string folder_;
  std::string temp_;
  FileDescriptor fd_;
  bool committed_ = false;
  std::string error_;
};

}  // namespace quorvel::core
