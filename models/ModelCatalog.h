// The built-in language models and the JSON model catalog.
//
// Both rest on ModelManifest: every built-in model and every catalog entry
// passes the same validation, so each can be installed into and found in the
// shared store. The built-in models are pinned files on the model hub, whose
// host is a build setting (OSTREVO_MODELS_HUB_HOST).
//
// Catalog validation checks the version first, then each entry in order (its
// id, then its files as a manifest) and throws the first failure; ids are
// compared by Unicode canonical equivalence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/ModelManifest.h"

namespace ostrevo::models {

class ModelStore;

enum class ModelDownloadPolicy { automatic, optIn };

// "automatic", "optIn"; other values fail decoding (JsonDecodingError).
std::string_view rawValue(ModelDownloadPolicy policy);
ModelDownloadPolicy modelDownloadPolicyFromRawValue(std::string_view raw);

struct LanguageModel {
  std::string id;
  std::string displayName;
  std::string license;
  ModelDownloadPolicy download = ModelDownloadPolicy::optIn;
  std::uint64_t recommendedMemoryBytes = 0;
  ModelManifest manifest;

  const ModelFile& primaryFile() const { return manifest.files.front(); }
  // The primary file inside the installed entry, or nothing when the store
  // does not have the entry installed (the quick check, no hashing).
  std::optional<std::filesystem::path> installedFile(const ModelStore& store) const;

  friend bool operator==(const LanguageModel& a, const LanguageModel& b);
};

namespace LanguageModels {

// The model hub's host this build downloads the built-in models from.
std::string_view hubHost();

// The two built-in models, larger first; built and validated once, on first use.
const std::vector<LanguageModel>& all();

// The first built-in model whose recommendation fits the memory, else the
// smaller one ("gemma-4-e4b").
const LanguageModel& recommended(std::uint64_t physicalMemoryBytes);

}  // namespace LanguageModels

class ModelCatalog {
 public:
  enum class Runtime { llamaCppGguf, litertLm, litertLmWeb };

  // "llama.cpp-gguf", "litert-lm", "litert-lm-web"; others fail decoding.
  static std::string_view rawValue(Runtime runtime);
  static Runtime runtimeFromRawValue(std::string_view raw);

  struct Entry {
    std::string id;
    Runtime runtime = Runtime::llamaCppGguf;
    std::string repo;
    std::string revision;
    std::vector<ModelFile> files;
    std::string license;
    std::uint64_t minimumMemoryBytes = 0;
    std::string notes;

    // repo, revision and files as a validated manifest.
    ModelManifest manifest() const;

    friend bool operator==(const Entry& a, const Entry& b);
  };

  // Throws the first validation failure.
  ModelCatalog(std::int64_t version, std::vector<Entry> models);

  // Parses and validates. Malformed JSON comes through as nlohmann's parse
  // error, a missing key, a wrong type, an unknown runtime or a negative size
  // as JsonDecodingError, then validation's ModelStoreError.
  static ModelCatalog decode(std::string_view json);

  // Version exactly 1 ("unsupported catalog version N"), then per entry a
  // lower-case id unique by canonical equivalence ("invalid or duplicate
  // catalog id ID"), then the manifest validation of its files.
  static void validate(std::int64_t version, const std::vector<Entry>& models);

  // The first entry with that id, or nothing.
  const Entry* entry(std::string_view id) const;

  // A plain value: the constructor and decode validate, later changes to the
  // fields are the caller's own.
  std::int64_t version = 1;
  std::vector<Entry> models;
};

}  // namespace ostrevo::models
