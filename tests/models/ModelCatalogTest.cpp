/*
 * Checks catalog decoding, entry validation and id lookup, then the built-in model list with its
 * choice by memory size and its installed-file check. The catalog tests start from one valid JSON
 * entry, break a single field and compare the outcome. A rule violation is expected as
 * ModelStoreError with an exact message, a field of the wrong shape as JsonDecodingError, and
 * broken syntax as the JSON library's own parse_error. The built-in list is compared with literal
 * values, so a change to a pinned model has to be repeated here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/ModelCatalog.h"
#include "models/ModelStore.h"
#include "tests/models/StoreFixture.h"

namespace ostrevo::models {
namespace {

using namespace ostrevo::models::testing;

// Gives an entry that passes validation when the id is well formed, so a test that changes one
// field knows what caused the failure. In "files" the outer braces form an array and the next pair
// its single object; dropping one level would change the JSON shape. The memory value is 2^33, too
// large for 32 bits, so a narrowed field would show up.
nlohmann::json entryJson(const std::string& id) {
  return {{"id", id},
          {"runtime", "llama.cpp-gguf"},
          {"repo", "owner/model"},
          {"revision", kRevision},
          {"files",
           {{{"path", "model.gguf"},
             {"bytes", 10},
             {"sha256", std::string(64, 'a')},
             {"url", "https://hub.test/model.gguf"}}}},
          {"license", "Apache-2.0"},
          {"minimumMemoryBytes", 8589934592ULL},
          {"notes", "a note"}};
}

// Checks nothing itself, which lets callers write unsupported versions and invalid entries.
std::string catalogText(int version, const std::vector<nlohmann::json>& entries) {
  return nlohmann::json{{"version", version}, {"models", entries}}.dump();
}

// Success yields the word "decoded", so a bad catalog that is accepted shows up as a text
// mismatch. Exceptions of other types pass through and fail the test.
std::string errorOf(const std::string& text) {
  try {
    ModelCatalog::decode(text);
  } catch (const ModelStoreError& e) {
    return e.what();
  }
  return "decoded";
}

TEST(ModelCatalog, DecodesAndValidates) {
  EXPECT_TRUE(ModelCatalog::decode(R"({"version": 1, "models": []})").models.empty());

  // The second entry covers an id with a dot and a dash, the other runtime and an unknown key,
  // which decoding must ignore.
  const auto catalog = ModelCatalog::decode(catalogText(1, {entryJson("a"), [] {
                                                              auto e = entryJson("a.b-c");
                                                              e["runtime"] = "litert-lm-web";
                                                              e["extra"] = "ignored";
                                                              return e;
                                                            }()}));
  ASSERT_EQ(catalog.models.size(), 2u);
  const auto& first = catalog.models[0];
  EXPECT_EQ(first.runtime, ModelCatalog::Runtime::llamaCppGguf);
  EXPECT_EQ(first.minimumMemoryBytes, 8589934592ULL);
  EXPECT_EQ(first.notes, "a note");
  EXPECT_EQ(first.manifest().entryName(), std::string("owner--model@") + kRevision);
  EXPECT_EQ(catalog.models[1].runtime, ModelCatalog::Runtime::litertLmWeb);
  // Compares addresses: the lookup points into the models vector, so the pointer is good only
  // while that vector keeps its elements in place.
  EXPECT_EQ(catalog.entry("a.b-c"), &catalog.models[1]);
  EXPECT_EQ(catalog.entry("b"), nullptr);

  const std::string prefix = "The model manifest is invalid: ";
  auto badRevision = entryJson("b");
  badRevision["revision"] = "main";
  auto badFile = entryJson("c");
  // Fails on its path, which has an error kind of its own; that is why the expected text for this
  // entry lacks the common prefix.
  badFile["files"][0]["path"] = "../x";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Rows with more than one possible complaint fix the order of checks: the version is judged
  // before the entries, so id "A" goes unmentioned under version 2. A repeated id gets the same
  // message as a malformed one.
  const std::vector<Case> cases = {
      {"version 2 with valid entries", catalogText(2, {entryJson("a")}),
       prefix + "unsupported catalog version 2."},
      {"version 2 wins over a bad entry", catalogText(2, {entryJson("A")}),
       prefix + "unsupported catalog version 2."},
      {"duplicate id fails on the second", catalogText(1, {entryJson("a"), entryJson("a")}),
       prefix + "invalid or duplicate catalog id a."},
      {"capital", catalogText(1, {entryJson("A")}), prefix + "invalid or duplicate catalog id A."},
      {"leading dash", catalogText(1, {entryJson("-a")}),
       prefix + "invalid or duplicate catalog id -a."},
      {"leading dot", catalogText(1, {entryJson(".a")}),
       prefix + "invalid or duplicate catalog id .a."},
      {"empty id", catalogText(1, {entryJson("")}), prefix + "invalid or duplicate catalog id ."},
      {"underscore", catalogText(1, {entryJson("a_b")}),
       prefix + "invalid or duplicate catalog id a_b."},
      {"entry manifest invalid", catalogText(1, {entryJson("a"), badRevision}),
       prefix + "revision must be a full lowercase commit."},
      {"entry path unsafe", catalogText(1, {badFile}),
       "The model store refused an unsafe path: ../x."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.error) << c.name;
}

TEST(ModelCatalog, MalformedJsonFailsDecoding) {
  const auto with = [](const char* key, nlohmann::json value) {
    auto e = entryJson("a");
    // A discarded value stands for "remove this key". JSON null would not do, since it leaves the
    // key present with a null value.
    if (value.is_discarded())
      e.erase(key);
    else
      e[key] = value;
    return catalogText(1, {e});
  };
  const auto missing = nlohmann::json(nlohmann::json::value_t::discarded);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"runtime llama.cpp", with("runtime", "llama.cpp")},
      {"negative memory", with("minimumMemoryBytes", -1)},
      {"fractional memory", with("minimumMemoryBytes", 1.5)},
      {"missing notes", with("notes", missing)},
      {"license not a string", with("license", 3)},
      {"files not an array", with("files", "x")},
      {"missing version", R"({"models": []})"},
      {"version as text", R"({"version": "1", "models": []})"},
  };
  for (const auto& [name, text] : cases)
    EXPECT_THROW(ModelCatalog::decode(text), JsonDecodingError) << name;
  // Text that is not JSON fails before any field is read, and the parser's exception comes out
  // unwrapped.
  EXPECT_THROW(ModelCatalog::decode("{"), nlohmann::json::parse_error);
}

TEST(ModelCatalog, ConstructorValidatesAndEntryReturnsTheFirst) {
  auto entry = ModelCatalog::decode(catalogText(1, {entryJson("a")})).models[0];
  // The constructor applies the duplicate check too, so building a catalog in code does not get
  // round it.
  EXPECT_THROW(ModelCatalog(1, {entry, entry}), ModelStoreError);
  ModelCatalog catalog(1, {entry});
  auto second = entry;
  second.notes = "second";
  catalog.models.push_back(second);  // bypassing validation
  // With two entries of one id, the lookup settles on the earlier one.
  EXPECT_EQ(catalog.entry("a")->notes, "a note");
}

TEST(LanguageModels, BuiltInModels) {
  const auto& all = LanguageModels::all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "gemma-4-26b-a4b");
  EXPECT_EQ(all[1].id, "gemma-4-e4b");
  EXPECT_EQ(all[0].displayName, "Gemma 4 26B-A4B");
  EXPECT_EQ(all[1].recommendedMemoryBytes, 17179869184ULL);
  EXPECT_EQ(all[0].download, ModelDownloadPolicy::optIn);
  EXPECT_EQ(all[1].primaryFile().bytes, 4977171584LL);
  EXPECT_EQ(all[1].primaryFile().url,
            "https://" + std::string(LanguageModels::hubHost()) +
                "/unsloth/gemma-4-E4B-it-GGUF/resolve/bfc15c382204943c3a8fff0c750b94ae2364d7a3/"
                "gemma-4-E4B-it-Q4_K_M.gguf");
  EXPECT_EQ(LanguageModels::hubHost(), "huggingface.co");
  EXPECT_EQ(all[0].manifest.entryName(),
            "unsloth--gemma-4-26B-A4B-it-GGUF@c099eb48e663fd284577b04978a94ffccb261841");
  for (const auto& model : all) EXPECT_NO_THROW(model.manifest.validate());

  // The switch lies at exactly 32 GiB: 34359738368 bytes selects the larger model and one byte
  // less the smaller. Zero still returns a model, so there is no "none fits" result.
  const std::vector<std::pair<std::uint64_t, const char*>> memory = {
      {34359738368ULL, "gemma-4-26b-a4b"},
      {68719476736ULL, "gemma-4-26b-a4b"},
      {34359738367ULL, "gemma-4-e4b"},
      {17179869184ULL, "gemma-4-e4b"},
      {0, "gemma-4-e4b"}};
  for (const auto& [bytes, id] : memory) EXPECT_EQ(LanguageModels::recommended(bytes).id, id);
}

TEST(LanguageModels, InstalledFileIsInTheEntry) {
  TempDir dir;
  const ModelStore store(dir / "store");
  // A small model with the built-in shape: one file at the hub address.
  const auto small = makeModel("unsloth/tiny-GGUF", {{"tiny.gguf", "gguf weights"}});
  // Only the id and the manifest are filled in; the check needs nothing else from the model.
  LanguageModel model;
  model.id = "tiny";
  model.manifest = small.manifest;
  EXPECT_FALSE(model.installedFile(store));
  const auto entry = install(store, small);
  EXPECT_EQ(model.installedFile(store), entry / "tiny.gguf");
  // The store now holds an entry, but for another manifest, so a built-in model must still count
  // as not installed.
  EXPECT_FALSE(LanguageModels::all()[1].installedFile(store));
}

}  // namespace
}  // namespace ostrevo::models
