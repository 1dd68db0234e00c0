// The tiny llama models of the tests: random weights, the release's llama
// vocabulary, about 17 MB, written once per build tree by make_tiny_model.py
// with the system's python3 and numpy. Its words are nonsense: tests check
// shapes, never wording. The brief one answers one word and stops, so a reply
// costs two steps whatever the token limit; the other writes to the limit.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "models/FilePrimitives.h"

namespace quorvel::replies::testing {

struct TinyModel {
  std::filesystem::path path;
  std::int64_t bytes = 0;
  std::string sha256;
};

// Written beside the build's other test data, through a temporary name and one
// rename, so tests running at the same time never see half a file.
enum class TinyKind { brief, rambling };

inline std::optional<TinyModel> tinyModel(TinyKind kind = TinyKind::brief) {
  namespace fs = std::filesystem;
  const bool brief = kind == TinyKind::brief;
  const fs::path path = fs::path(QUORVEL_BINARY_DIR) / "test-models" /
                        (brief ? "tiny-llama-brief.gguf" : "tiny-llama.gguf");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    fs::create_directories(path.parent_path(), ec);
    const fs::path partial = path.string() + "." + std::to_string(::getpid());
    const std::string command = std::string("/usr/bin/python3 ") + QUORVEL_SOURCE_DIR +
                                "/tests/replies/make_tiny_model.py '" + QUORVEL_LLAMA_CPP_DIR +
                                "/source' '" + partial.string() + "'" + (brief ? " --brief" : "") +
                                " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    fs::rename(partial, path, ec);
    if (ec) return std::nullopt;
  }
  TinyModel model;
  model.path = path;
  ostrevo::models::FileDigest digest = ostrevo::models::sha256File(path);
  model.bytes = digest.bytes;
  model.sha256 = digest.sha256;
  return model;
}

}  // namespace quorvel::replies::testing
