// The tiny llama models of the tests and benchmarks, both about 17 MB with
// the release's llama vocabulary and nonsense words: tests check shapes, never
// wording.
// - brief: answers one word and stops, so a reply costs two steps whatever the
//   token limit. Written once per build tree by tests/support/make_tiny_model.py
//   with the system's python3 and numpy.
// - rambling: the random-weight model the supervisor's tests use, which writes
//   up to the limit; built by the tiny_llama_model target (TINY_LLAMA_MODEL).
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
  std::error_code ec;
#ifdef TINY_LLAMA_MODEL
  const fs::path path = kind == TinyKind::brief
                            ? fs::path(QUORVEL_BINARY_DIR) / "test-models" / "tiny-llama-brief.gguf"
                            : fs::path(TINY_LLAMA_MODEL);
#else
  if (kind == TinyKind::rambling) return std::nullopt;
  const fs::path path = fs::path(QUORVEL_BINARY_DIR) / "test-models" / "tiny-llama-brief.gguf";
#endif
  if (kind == TinyKind::brief && !fs::is_regular_file(path, ec)) {
    fs::create_directories(path.parent_path(), ec);
    const fs::path partial = path.string() + "." + std::to_string(::getpid());
    const std::string command = std::string("/usr/bin/python3 ") + QUORVEL_SOURCE_DIR +
                                "/tests/support/make_tiny_model.py brief '" +
                                QUORVEL_LLAMA_CPP_DIR + "/source' '" + partial.string() +
                                "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    fs::rename(partial, path, ec);
    if (ec) return std::nullopt;
  }
  TinyModel model;
  model.path = path;
  try {
    ostrevo::models::FileDigest digest = ostrevo::models::sha256File(path);
    model.bytes = digest.bytes;
    model.sha256 = digest.sha256;
  } catch (const std::exception&) {
    return std::nullopt;  // not built
  }
  return model;
}

}  // namespace quorvel::replies::testing
