/*
 * Supplies language models from two sources, a fixed built-in list and a JSON catalog, and brings
 * both to the same manifest form. decode() checks the JSON types field by field, then hands the
 * entries to the constructor, whose validate() applies the rules for version, ids and files. The
 * built-in list is created on first use, and recommended() depends on its order. Text is compared
 * by canonical equivalence throughout the equality operators and the id lookup.
 */
#include "models/ModelCatalog.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "models/EnumTexts.h"
#include "models/ModelStore.h"

#ifndef OSTREVO_MODELS_HUB_HOST
#error "OSTREVO_MODELS_HUB_HOST is set by the build (models/CMakeLists.txt)"
#endif

namespace ostrevo::models {

namespace {

// Each table serves both directions, value to text and text to value, so a new enum value needs
// just one row here.
constexpr EnumText<ModelDownloadPolicy> kDownloadPolicyNames[] = {
    {ModelDownloadPolicy::automatic, "automatic"},
    {ModelDownloadPolicy::optIn, "optIn"},
};

constexpr EnumText<ModelCatalog::Runtime> kRuntimeNames[] = {
    {ModelCatalog::Runtime::llamaCppGguf, "llama.cpp-gguf"},
    {ModelCatalog::Runtime::litertLm, "litert-lm"},
    {ModelCatalog::Runtime::litertLmWeb, "litert-lm-web"},
};

// Accepts "gemma-4-e4b" but refuses "Gemma", "-x", ".x" and the empty id.
bool isCatalogId(std::string_view id) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  };
  // The empty test must come first, since id[0] on an empty view is undefined.
  if (id.empty() || id[0] == '.' || id[0] == '-') return false;
  for (char c : id)
    if (!allowed(c)) return false;
  return true;
}

LanguageModel builtIn(std::string id, std::string displayName, std::uint64_t memory,
                      std::string repository, std::string revision, std::string path,
                      std::int64_t bytes, std::string sha256) {
  // The URL is put together before repository, revision and path are moved into the manifest
  // below; afterwards their contents could no longer be relied on.
  std::string url = "https://" + std::string(LanguageModels::hubHost()) + "/" + repository +
                    "/resolve/" + revision + "/" + path;
  LanguageModel model;
  model.id = std::move(id);
  model.displayName = std::move(displayName);
  model.license = "Apache-2.0";
  model.download = ModelDownloadPolicy::optIn;
  model.recommendedMemoryBytes = memory;
  model.manifest = ModelManifest(std::move(repository), std::move(revision),
                                 {ModelFile(std::move(path), bytes, std::move(sha256), url)});
  return model;
}

}  // namespace

std::string_view rawValue(ModelDownloadPolicy policy) {
  return textOf(kDownloadPolicyNames, policy);
}

ModelDownloadPolicy modelDownloadPolicyFromRawValue(std::string_view raw) {
  if (const auto policy = valueOfText(kDownloadPolicyNames, raw)) return *policy;
  throw JsonDecodingError("unknown download policy \"" + std::string(raw) + "\"");
}

std::optional<std::filesystem::path> LanguageModel::installedFile(const ModelStore& store) const {
  const auto entry = store.installedEntry(manifest);
  if (!entry) return std::nullopt;
  // The file's path is relative to the installed entry's directory. primaryFile() takes the first
  // file, so the manifest must have at least one.
  return *entry / primaryFile().path;
}

bool operator==(const LanguageModel& a, const LanguageModel& b) {
  return canonicallyEqual(a.id, b.id) && canonicallyEqual(a.displayName, b.displayName) &&
         canonicallyEqual(a.license, b.license) && a.download == b.download &&
         a.recommendedMemoryBytes == b.recommendedMemoryBytes && a.manifest == b.manifest;
}

std::string_view LanguageModels::hubHost() { return OSTREVO_MODELS_HUB_HOST; }

const std::vector<LanguageModel>& LanguageModels::all() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // returned reference stays valid while the program runs. The larger model must stay first,
  // because recommended() takes the first that fits.
  static const std::vector<LanguageModel> models = {
      builtIn("gemma-4-26b-a4b", "Gemma 4 26B-A4B", 34359738368ULL,
              "unsloth/gemma-4-26B-A4B-it-GGUF", "c099eb48e663fd284577b04978a94ffccb261841",
              "gemma-4-26B-A4B-it-UD-Q4_K_M.gguf", 16947541728LL,
              "f2c28b3dc4776931ac6f879e11f203dec637ea0f14267a86ec8f6165f63f293f"),
      builtIn("gemma-4-e4b", "Gemma 4 E4B", 17179869184ULL, "unsloth/gemma-4-E4B-it-GGUF",
              "bfc15c382204943c3a8fff0c750b94ae2364d7a3", "gemma-4-E4B-it-Q4_K_M.gguf",
              4977171584LL, "85a896a047553e842f25297ee5b031d64ff30147d9c4af17b1e4b394cd1fab87"),
  };
  return models;
}

const LanguageModel& LanguageModels::recommended(std::uint64_t physicalMemoryBytes) {
  // With 64 GiB the first model fits. With 16 GiB, 17179869184 bytes, the second one fits exactly,
  // as the comparison includes equality.
  for (const auto& model : all())
    if (model.recommendedMemoryBytes <= physicalMemoryBytes) return model;
  // With less memory, such as 8 GiB, nothing fits and the second model is still returned. The
  // index relies on the list having at least two entries in this order.
  return all()[1];
}

// --- catalog -----------------------------------------------------------------

std::string_view ModelCatalog::rawValue(Runtime runtime) { return textOf(kRuntimeNames, runtime); }

ModelCatalog::Runtime ModelCatalog::runtimeFromRawValue(std::string_view raw) {
  if (const auto runtime = valueOfText(kRuntimeNames, raw)) return *runtime;
  throw JsonDecodingError("unknown runtime \"" + std::string(raw) + "\"");
}

// Built anew from the current fields at each call, so changes made to the entry after validation
// are checked again here.
ModelManifest ModelCatalog::Entry::manifest() const { return ModelManifest(repo, revision, files); }

// Files are compared in order, so the same files listed in another sequence make the entries
// unequal.
bool operator==(const ModelCatalog::Entry& a, const ModelCatalog::Entry& b) {
  return canonicallyEqual(a.id, b.id) && a.runtime == b.runtime &&
         canonicallyEqual(a.repo, b.repo) && canonicallyEqual(a.revision, b.revision) &&
         a.files == b.files && canonicallyEqual(a.license, b.license) &&
         a.minimumMemoryBytes == b.minimumMemoryBytes && canonicallyEqual(a.notes, b.notes);
}

ModelCatalog::ModelCatalog(std::int64_t version_, std::vector<Entry> models_)
    : version(version_), models(std::move(models_)) {
  // These are the members, already filled from the parameters, which have been moved from by now.
  // A throw here means no catalog object comes into being.
  validate(version, models);
}

void ModelCatalog::validate(std::int64_t version, const std::vector<Entry>& models) {
  if (version != 1)
    throw ModelStoreError::invalidManifest("unsupported catalog version " +
                                           std::to_string(version));
  std::unordered_set<std::string> ids;
  for (const auto& entry : models) {
    // insert() reports false when the key is already there, so the second of two equal ids is the
    // one that throws. The syntax check runs first, and a malformed id never enters the set.
    if (!isCatalogId(entry.id) || !ids.insert(canonicalKey(entry.id)).second)
      throw ModelStoreError::invalidManifest("invalid or duplicate catalog id " + entry.id);
    // This manifest serves only to run the file checks on the entry's data and is then discarded.
    ModelManifest candidate;
    candidate.repository = entry.repo;
    candidate.revision = entry.revision;
    candidate.files = entry.files;
    candidate.validate();
  }
}

ModelCatalog ModelCatalog::decode(std::string_view text) {
  const auto json = nlohmann::json::parse(text);  // its parse_error passes on as it is
  const auto& versionValue = requireJsonKey(json, "version");
  if (!versionValue.is_number_integer()) throw JsonDecodingError("\"version\" must be an integer");
  // The JSON library keeps non-negative integers as unsigned. 9223372036854775808 is one above the
  // signed maximum and would change its value in the later conversion, so it is refused here. A
  // version such as 0 or 2 passes this point and fails in validate().
  if (versionValue.is_number_unsigned() &&
      versionValue.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw JsonDecodingError("\"version\" is out of range");
  const auto& list = requireJsonKey(json, "models");
  if (!list.is_array()) throw JsonDecodingError("\"models\" must be an array");

  std::vector<Entry> models;
  models.reserve(list.size());
  for (const auto& item : list) {
    Entry entry;
    entry.id = requireJsonString(item, "id");
    entry.runtime = runtimeFromRawValue(requireJsonString(item, "runtime"));
    entry.repo = requireJsonString(item, "repo");
    entry.revision = requireJsonString(item, "revision");
    const auto& files = requireJsonKey(item, "files");
    if (!files.is_array()) throw JsonDecodingError("\"files\" must be an array");
    for (const auto& file : files) entry.files.push_back(ModelFile::fromJson(file));
    entry.license = requireJsonString(item, "license");
    const auto& memory = requireJsonKey(item, "minimumMemoryBytes");
    // A negative number is stored as signed and must be caught before the unsigned read below,
    // which would turn -1 into 18446744073709551615.
    if (!memory.is_number_integer() ||
        (!memory.is_number_unsigned() && memory.get<std::int64_t>() < 0))
      throw JsonDecodingError("\"minimumMemoryBytes\" must be a non-negative integer");
    entry.minimumMemoryBytes = memory.get<std::uint64_t>();
    entry.notes = requireJsonString(item, "notes");
    models.push_back(std::move(entry));
  }
  // The constructor validates, so wrong types anywhere in the list are reported before an
  // unsupported version or a duplicate id.
  return ModelCatalog(versionValue.get<std::int64_t>(), std::move(models));
}

// The pointer refers into models, so it is valid only until that vector is changed or the catalog
// is destroyed.
const ModelCatalog::Entry* ModelCatalog::entry(std::string_view id) const {
  for (const auto& candidate : models)
    if (canonicallyEqual(candidate.id, id)) return &candidate;
  return nullptr;
}

}  // namespace ostrevo::models
