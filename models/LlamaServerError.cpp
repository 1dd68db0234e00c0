/*
 * Turns each way a server can fail into one exception whose full text is composed at construction.
 * The named factories fill only the fields their kind uses and leave the rest empty or 0, and the
 * constructor picks the sentence from the kind. Later reads just return stored values, so what()
 * builds nothing.
 */
#include "models/LlamaServerError.h"

namespace ostrevo::models {

namespace fs = std::filesystem;

LlamaServerError::LlamaServerError(Kind kind, std::string payload, std::int32_t status,
                                   std::string logText)
    : kind_(kind), payload_(std::move(payload)), status_(status), logText_(std::move(logText)) {
  // Reads the member, since the parameter has already been moved from. The log follows the full
  // stop on a new line: status 9 with log "x" ends in "(status 9).\nx". An empty log adds no
  // newline.
  auto withLog = [this](std::string text) {
    if (!logText_.empty()) text += "\n" + logText_;
    return text;
  };
  switch (kind_) {
    case Kind::missingExecutable:
      description_ = "The local model server is missing: " + payload_ + ".";
      break;
    case Kind::missingModel:
      description_ = "The local model is not installed: " + payload_ + ".";
      break;
    case Kind::exited:
      description_ =
          withLog("The local model server stopped (status " + std::to_string(status_) + ").");
      break;
    case Kind::startupTimedOut:
      description_ = withLog("The local model server did not become ready in time.");
      break;
    case Kind::unavailable:
      description_ = "The local model server is unavailable: " + payload_ + ".";
      break;
  }
}

LlamaServerError LlamaServerError::missingExecutable(std::string path) {
  return {Kind::missingExecutable, std::move(path), 0, {}};
}
LlamaServerError LlamaServerError::missingModel(std::string path) {
  return {Kind::missingModel, std::move(path), 0, {}};
}
LlamaServerError LlamaServerError::exited(std::int32_t status, std::string logText) {
  return {Kind::exited, {}, status, std::move(logText)};
}
LlamaServerError LlamaServerError::startupTimedOut(std::string logText) {
  return {Kind::startupTimedOut, {}, 0, std::move(logText)};
}
LlamaServerError LlamaServerError::unavailable(std::string reason) {
  return {Kind::unavailable, std::move(reason), 0, {}};
}

// Carries no full stop, because the unavailable description adds one after its payload.
std::string LlamaServerError::configFileReason(const fs::path& configFile) {
  return configFile.string() + " would configure the server; remove it to use local models";
}

}  // namespace ostrevo::models
