#include "cli/Spool.h"

namespace quorvel::cli {

Spool::~Spool() {
  if (file_) std::fclose(file_);
}

void Spool::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!file_ && !fileFailed_ && memory_.size() + bytes.size() > memoryBytes_) {
    file_ = std::tmpfile();
    if (file_ && std::fwrite(memory_.data(), 1, memory_.size(), file_) == memory_.size()) {
      memory_.clear();
      memory_.shrink_to_fit();
    } else {
      if (file_) std::fclose(file_);
      file_ = nullptr;
      fileFailed_ = true;  // not tried again
    }
  }
  if (file_ && !fileFailed_) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size()) return;
    fileFailed_ = true;  // from here on memory, after what the file holds
  }
  // No temporary file to be had: memory, then.
  memory_.append(bytes);
}

void Spool::writeTo(std::ostream& out) {
  if (file_) {
    std::fflush(file_);
    std::rewind(file_);
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      out.write(buffer, static_cast<std::streamsize>(n));
  }
  out.write(memory_.data(), static_cast<std::streamsize>(memory_.size()));
}

}  // namespace quorvel::cli
