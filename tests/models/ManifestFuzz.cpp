// libFuzzer target: arbitrary bytes as a manifest, a catalog and store names.
// Whatever decodes must hold the validation's promises: a store-shaped entry
// name, safe paths, a JSON form that decodes to an equal manifest.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "models/ModelCatalog.h"
#include "models/ModelManifest.h"

using namespace ostrevo::models;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void manifest(const nlohmann::json& json) {
  try {
    const ModelManifest m = ModelManifest::fromJson(json);
    check(isEntryName(m.entryName()));
    for (const auto& f : m.files) check(isSafeRelativePath(f.path) && f.bytes > 0);
    check(ModelManifest::fromJson(m.toJson()) == m);
    check(m.totalBytes() > 0);
  } catch (const ModelStoreError&) {
  } catch (const JsonDecodingError&) {
  }
}

void catalog(const std::string& text) {
  try {
    const ModelCatalog c = ModelCatalog::decode(text);
    check(c.version == 1);
    for (const auto& e : c.models) {
      check(c.entry(e.id) != nullptr);
      check(isEntryName(e.manifest().entryName()));
    }
  } catch (const ModelStoreError&) {
  } catch (const JsonDecodingError&) {
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_discarded()) manifest(json);
  catalog(text);

  // Names and text straight from the bytes.
  isEntryName(text);
  isSafeRelativePath(text);
  const std::string key = canonicalKey(text);
  if (!key.starts_with("\xFF")) {  // valid UTF-8: the key is its own key
    check(canonicalKey(key) == key);
    check(canonicallyEqual(text, key));
  }
  return 0;
}
