// Model manifests and the one error type of the models package.
//
// A ModelManifest pins one revision of one model repository: the exact files,
// their sizes, SHA-256 digests and HTTPS addresses. Validation is the store's
// path-safety gate: a manifest that validates never names a file outside its
// own entry directory, and its entryName always matches isEntryName().
//
// Guarantees:
//  - validate() checks in a fixed order and throws the first failure only.
//  - Every string comparison (equality, duplicate paths, ids) is by Unicode
//    canonical equivalence, not bytes; invalid UTF-8 falls back to bytes.
//  - The 1,024 limit on a path is counted in UTF-8 bytes.
//  - Decoding a manifest from JSON validates it; decoding a lone ModelFile
//    does not.
//  - ModelStoreError::what() is the fixed English description, always ending
//    in a full stop.
#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevo::models {

// The error of every model-store operation. One kind, one payload: a string
// for every kind except http, which carries the status code.
class ModelStoreError : public std::exception {
 public:
  enum class Kind {
    invalidManifest,
    unsafePath,
    integrity,
    http,
    invalidResponse,
    unavailable,
    invalidRecord,
  };

  static ModelStoreError invalidManifest(std::string text);
  static ModelStoreError unsafePath(std::string path);
  static ModelStoreError integrity(std::string name);
  static ModelStoreError http(int status);
  static ModelStoreError invalidResponse(std::string text);
  static ModelStoreError unavailable(std::string text);
  static ModelStoreError invalidRecord(std::string name);

  Kind kind() const { return kind_; }
  // The string payload; empty for http.
  const std::string& payload() const { return payload_; }
  // The status code of http; 0 for every other kind.
  int status() const { return status_; }

  // "The model manifest is invalid: " + payload + "." and so on.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // integrity, invalidResponse and unavailable are worth another attempt; so
  // is http with 408, 429 or 500 and above.
  bool isRetryable() const;

  // Same kind and canonically equal payloads.
  friend bool operator==(const ModelStoreError& a, const ModelStoreError& b);

 private:
  ModelStoreError(Kind kind, std::string payload, int status);
  Kind kind_;
  std::string payload_;
  int status_ = 0;
  std::string description_;
};

// Thrown by every cancellable operation of the package when its stop token
// was triggered. Never a ModelStoreError: callers tell the two apart.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "The operation was cancelled."; }
};

// Malformed JSON for a manifest, a file, a record or a catalog: a missing key,
// a value of the wrong type, an unknown enumeration value.
class JsonDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// json[key] of an object: JsonDecodingError "expected an object" when json is
// not one, "missing key \"KEY\"" when it has no such member.
const nlohmann::json& requireJsonKey(const nlohmann::json& json, const char* key);
// The same member as a string: "\"KEY\" must be a string" when it is not one.
std::string requireJsonString(const nlohmann::json& json, const char* key);

// One pinned file. Plain value, built without checks.
struct ModelFile {
  std::string path;  // inside the entry directory, "/"-separated
  std::int64_t bytes = 0;
  std::string sha256;  // 64 lowercase hex digits
  std::string url;     // absolute HTTPS URL

  ModelFile() = default;
  ModelFile(std::string path, std::int64_t bytes, std::string sha256, std::string url);

  // {"path", "bytes", "sha256", "url"}; all four required, others ignored.
  nlohmann::json toJson() const;
  static ModelFile fromJson(const nlohmann::json& json);  // throws JsonDecodingError

  friend bool operator==(const ModelFile& a, const ModelFile& b);
};

// One pinned repository revision. The throwing constructor validates; the
// default-constructed value and its public fields exist for code that builds
// a candidate and calls validate() itself.
struct ModelManifest {
  std::string repository;        // "owner/name"
  std::string revision;          // 40 lowercase hex digits
  std::vector<ModelFile> files;  // download order; part of equality

  ModelManifest() = default;
  // Throws ModelStoreError (invalidManifest or unsafePath).
  ModelManifest(std::string repository, std::string revision, std::vector<ModelFile> files);

  // Throws the first failing check as ModelStoreError.
  void validate() const;

  // repository with "/" replaced by "--", then "@" and the revision.
  std::string entryName() const;
  // Sum of the sizes. Saturates at INT64_MAX instead of overflowing (such a
  // manifest validates but can never be stored).
  std::int64_t totalBytes() const;

  nlohmann::json toJson() const;
  // Decodes and validates: JsonDecodingError for malformed JSON, then
  // whatever validate() throws.
  static ModelManifest fromJson(const nlohmann::json& json);

  friend bool operator==(const ModelManifest& a, const ModelManifest& b);
};

// Whole-string match of ^[A-Za-z0-9][A-Za-z0-9._-]*--[A-Za-z0-9][A-Za-z0-9._-]*@[0-9a-f]{40}$,
// the names the store recognises as its own.
bool isEntryName(std::string_view name);

// The path-safety rule of manifest files: valid UTF-8, non-empty, at most
// 1,024 bytes, not absolute, no NUL, no empty component, no component
// beginning with ".".
bool isSafeRelativePath(std::string_view path);

// Unicode canonical equivalence. Strings that are not valid UTF-8 compare as bytes.
bool canonicallyEqual(std::string_view a, std::string_view b);
// A key that is equal for exactly the canonically equivalent strings (NFD),
// for hashing and sets.
std::string canonicalKey(std::string_view s);

}  // namespace ostrevo::models
