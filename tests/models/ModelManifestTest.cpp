/*
 * Checks the rules for a model manifest, its identity and JSON form, and the errors the store
 * reports. Most cases start from a manifest that would pass, change one property and compare the
 * resulting error with the expected one. Manifests meant to be invalid are put together field by
 * field, because the full constructor and JSON decoding both validate. Paths are compared by
 * Unicode canonical equivalence, which affects duplicates, manifest equality and error equality
 * alike.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "models/ModelManifest.h"

namespace ostrevo::models {
namespace {

// Forty lowercase hex digits; the cases below remove or add one to get 39 and 41.
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";
const std::string kSha = std::string(64, 'a');

// The defaults are all valid, so a case spells out only the arguments up to the one it breaks. A
// lone file is not validated, which is what allows bad values here.
ModelFile file(std::string path, std::int64_t bytes = 10, std::string sha = kSha,
               std::string url = "https://hub.test/f") {
  return ModelFile(std::move(path), bytes, std::move(sha), std::move(url));
}

// Assigns the fields one by one, since the three-argument constructor would throw on the invalid
// manifests that the cases need.
ModelManifest candidate(std::string repository, std::string revision,
                        std::vector<ModelFile> files) {
  ModelManifest m;
  m.repository = std::move(repository);
  m.revision = std::move(revision);
  m.files = std::move(files);
  return m;
}

// nullopt when validation passes; otherwise the error it throws.
std::optional<ModelStoreError> validationError(const ModelManifest& m) {
  try {
    m.validate();
    return std::nullopt;
  } catch (const ModelStoreError& e) {
    return e;
  }
}

// An empty expected value means that the manifest must be accepted.
struct Case {
  const char* name;
  ModelManifest manifest;
  std::optional<ModelStoreError> expected;
};

TEST(ModelManifest, ValidationOrderAndMessages) {
  using E = ModelStoreError;
  const auto repo = E::invalidManifest("repository must be owner/name");
  const auto rev = E::invalidManifest("revision must be a full lowercase commit");
  const auto empty = E::invalidManifest("files must not be empty");
  const std::vector<ModelFile> one{file("dir/model.bin")};
  std::vector<ModelFile> tooMany;
  // The names f0 to f10000 are distinct and valid, so the count is the only thing wrong with this
  // list.
  for (int i = 0; i < 10001; ++i) tooMany.push_back(file("f" + std::to_string(i)));
  // Exactly at the limit: 10,000 files pass and 10,001 fail, with the same message as an empty
  // list.
  std::vector<ModelFile> most(tooMany.begin(), tooMany.begin() + 10000);
  // 1,020 + 1 + 4 bytes, one over the limit. The accepted path has a single component of 1,019
  // bytes, so validation limits the whole path and not its parts.
  const std::string longPath = std::string(1020, 'x') + "/" + std::string(4, 'y');   // 1,025 bytes
  const std::string limitPath = std::string(1019, 'x') + "/" + std::string(4, 'y');  // 1,024

  // Rows with two faults pin the order of the checks: repository and revision come before the
  // empty list, a file's path before its size, and the checks on each file before the search for a
  // path that is both file and directory. A duplicate is reported in the spelling of the later
  // file. The path with a NUL is built with an explicit length, because a plain literal would end
  // at the NUL.
  const std::vector<Case> cases = {
      {"accepted", candidate("a.b_c-d/e.f", kRev, one), std::nullopt},
      {"repo with extra component", candidate("owner/name/extra", kRev, one), repo},
      {"repo without slash", candidate("owner", kRev, one), repo},
      {"repo with --", candidate("a--b/c", kRev, one), repo},
      {"repo starting with -", candidate("-a/b", kRev, one), repo},
      {"repo starting with .", candidate(".a/b", kRev, one), repo},
      {"repo name starting with _", candidate("a/_b", kRev, one), repo},
      {"repo with space", candidate("a b/c", kRev, one), repo},
      {"bad repo wins over empty files", candidate("owner", kRev, {}), repo},
      {"uppercase revision", candidate("o/n", "0123456789ABCDEF0123456789abcdef01234567", one),
       rev},
      {"39-digit revision", candidate("o/n", kRev.substr(1), one), rev},
      {"41-digit revision", candidate("o/n", kRev + "0", one), rev},
      {"bad revision wins over empty files", candidate("o/n", "main", {}), rev},
      {"no files", candidate("o/n", kRev, {}), empty},
      {"10,001 files", candidate("o/n", kRev, tooMany), empty},
      {"10,000 files", candidate("o/n", kRev, most), std::nullopt},
      {"a/./b", candidate("o/n", kRev, {file("a/./b")}), E::unsafePath("a/./b")},
      {"a/../b", candidate("o/n", kRev, {file("a/../b")}), E::unsafePath("a/../b")},
      {"../x", candidate("o/n", kRev, {file("../x")}), E::unsafePath("../x")},
      {".hidden", candidate("o/n", kRev, {file(".hidden")}), E::unsafePath(".hidden")},
      {"a/.cfg", candidate("o/n", kRev, {file("a/.cfg")}), E::unsafePath("a/.cfg")},
      {"/abs", candidate("o/n", kRev, {file("/abs")}), E::unsafePath("/abs")},
      {"a//b", candidate("o/n", kRev, {file("a//b")}), E::unsafePath("a//b")},
      {"a/", candidate("o/n", kRev, {file("a/")}), E::unsafePath("a/")},
      {"empty path", candidate("o/n", kRev, {file("")}), E::unsafePath("")},
      {"NUL in path", candidate("o/n", kRev, {file(std::string("a\0b", 3))}),
       E::unsafePath(std::string("a\0b", 3))},
      {"1,025-byte path", candidate("o/n", kRev, {file(longPath)}), E::unsafePath(longPath)},
      {"1,024-byte path", candidate("o/n", kRev, {file(limitPath)}), std::nullopt},
      {"duplicate path", candidate("o/n", kRev, {file("a"), file("b"), file("a")}),
       E::invalidManifest("duplicate path a")},
      {"canonically equal paths",
       candidate("o/n", kRev, {file("caf\xc3\xa9"), file("cafe\xcc\x81")}),
       E::invalidManifest("duplicate path cafe\xcc\x81")},
      {"zero bytes", candidate("o/n", kRev, {file("a", 0)}),
       E::invalidManifest("invalid size or SHA-256 for a")},
      {"negative bytes", candidate("o/n", kRev, {file("a", -5)}),
       E::invalidManifest("invalid size or SHA-256 for a")},
      {"uppercase digest", candidate("o/n", kRev, {file("a", 1, std::string(64, 'A'))}),
       E::invalidManifest("invalid size or SHA-256 for a")},
      {"short digest", candidate("o/n", kRev, {file("a", 1, std::string(63, 'a'))}),
       E::invalidManifest("invalid size or SHA-256 for a")},
      {"http URL", candidate("o/n", kRev, {file("a", 1, kSha, "http://hub.test/a")}),
       E::invalidManifest("a must use an HTTPS URL")},
      {"https URL without host", candidate("o/n", kRev, {file("a", 1, kSha, "https:///a")}),
       E::invalidManifest("a must use an HTTPS URL")},
      {"scheme in capitals", candidate("o/n", kRev, {file("a", 1, kSha, "HTTPS://hub.test/a")}),
       E::invalidManifest("a must use an HTTPS URL")},
      {"not a URL", candidate("o/n", kRev, {file("a", 1, kSha, "hub.test/a")}),
       E::invalidManifest("a must use an HTTPS URL")},
      {"unsafe path wins over bad size", candidate("o/n", kRev, {file("../x", 0)}),
       E::unsafePath("../x")},
      {"per-file checks before the tree check",
       candidate("o/n", kRev, {file("a"), file("a/b"), file("c", 0)}),
       E::invalidManifest("invalid size or SHA-256 for c")},
      {"file and directory", candidate("o/n", kRev, {file("a/b"), file("a")}),
       E::invalidManifest("a is both a file and a directory")},
      {"deep file and directory", candidate("o/n", kRev, {file("x/y/z"), file("x/y")}),
       E::invalidManifest("x/y is both a file and a directory")},
      {"siblings", candidate("o/n", kRev, {file("a/b"), file("a/c")}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = validationError(c.manifest);
    if (!c.expected) {
      // The streamed text is evaluated only when the check fails, and then got does hold an error.
      EXPECT_FALSE(got.has_value()) << got->what();
    } else {
      // ASSERT leaves the test at this point, since the lines below dereference got.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.expected) << got->what();
      // Errors whose texts are canonically equal compare as equal, so the payload is compared
      // separately.
      EXPECT_EQ(got->payload(), c.expected->payload());
    }
  }
}

TEST(ModelManifest, PathLimitCountsUtf8Bytes) {
  std::string accented;
  for (int i = 0; i < 512; ++i) accented += "\xc3\xa9";  // 512 characters, 1,024 bytes
  EXPECT_FALSE(validationError(candidate("o/n", kRev, {file(accented)})));
  // One more ASCII letter makes 1,025 bytes although there are only 513 characters, so a limit
  // counted in characters would let it pass.
  const auto err = validationError(candidate("o/n", kRev, {file(accented + "e")}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ModelStoreError::Kind::unsafePath);
  // Bytes that are not UTF-8 are no path at all.
  EXPECT_TRUE(validationError(candidate("o/n", kRev, {file("a\xff")})));
}

TEST(ModelManifest, ThrowingConstructorValidates) {
  EXPECT_THROW(ModelManifest("owner", kRev, {file("a")}), ModelStoreError);
  const ModelManifest m("litert-community/model-x", kRev, {file("a", 100), file("b/c", 50)});
  // The slash of the repository becomes "--" and the revision follows an "@". This is why a
  // repository such as a--b/c is refused: its own "--" would blur where the owner ends.
  EXPECT_EQ(m.entryName(), "litert-community--model-x@" + kRev);
  EXPECT_TRUE(isEntryName(m.entryName()));
  EXPECT_EQ(m.totalBytes(), 150);
}

TEST(ModelManifest, TotalBytesSaturatesInsteadOfOverflowing) {
  // Adding the second file's 10 bytes would go 5 past the maximum. Signed overflow is undefined in
  // C++, so the sum has to be capped before it happens.
  const auto big = std::numeric_limits<std::int64_t>::max() - 5;
  const ModelManifest m("o/n", kRev, {file("a", big), file("b", 10)});
  EXPECT_EQ(m.totalBytes(), std::numeric_limits<std::int64_t>::max());
}

TEST(ModelManifest, EqualityIsCanonicalAndOrdered) {
  // The same word in two encodings: é as one code point here, and as "e" plus a combining accent
  // in the next manifest.
  const ModelManifest nfc("o/n", kRev, {file("caf\xc3\xa9"), file("b")});
  const ModelManifest nfd("o/n", kRev, {file("cafe\xcc\x81"), file("b")});
  const ModelManifest swapped("o/n", kRev, {file("b"), file("caf\xc3\xa9")});
  EXPECT_EQ(nfc, nfd);
  // The same files in another order make a different manifest.
  EXPECT_FALSE(nfc == swapped);
  // Size and URL count towards equality too, not just the path.
  EXPECT_FALSE(file("a", 1) == file("a", 2));
  EXPECT_FALSE(file("a", 1, kSha, "https://x.test/a") == file("a", 1, kSha, "https://y.test/a"));
  // A singleton decomposition: KELVIN SIGN is canonically "K".
  EXPECT_TRUE(canonicallyEqual("\xe2\x84\xaa", "K"));
  // Canonical equivalence does not fold case.
  EXPECT_FALSE(canonicallyEqual("k", "K"));
}

TEST(ModelManifest, EntryNamePattern) {
  // The whole string must match, so a lock file's name is not taken for an entry. The pattern is
  // looser than manifest validation: "a--b--c" passes here, while the repository a--b/c is
  // refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"owner--name@" + kRev, true},
      {"a--b--c@" + kRev, true},
      {"a.b_c-d--e.f@" + kRev, true},
      {"owner-name@" + kRev, false},
      {"--name@" + kRev, false},
      {"owner--@" + kRev, false},
      {"owner---x@" + kRev, true},  // "owner-", "--", "x"
      {"owner--.x@" + kRev, false},
      {"owner--name@" + kRev.substr(1), false},
      {"owner--name@" + kRev + ".lock", false},
      {"owner--name" + kRev, false},
      {".owner--name@" + kRev, false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(isEntryName(name), ok) << name;
}

TEST(ModelManifest, JsonForms) {
  const ModelManifest m("o/n", kRev, {file("dir/a.bin", 7), file("b", 9)});
  const nlohmann::json json = m.toJson();
  EXPECT_EQ(json["files"][0]["path"], "dir/a.bin");
  EXPECT_EQ(json["files"][0]["bytes"], 7);
  EXPECT_EQ(ModelManifest::fromJson(json), m);

  auto extra = json;
  // Unknown keys are ignored both at the top level and inside a file, so records with additional
  // fields can still be read.
  extra["unknown"] = true;
  extra["files"][1]["comment"] = "ignored";
  EXPECT_EQ(ModelManifest::fromJson(extra), m);

  // A lone file decodes without validation.
  EXPECT_EQ(ModelFile::fromJson({{"path", "../x"}, {"bytes", 0}, {"sha256", "z"}, {"url", "u"}}),
            ModelFile("../x", 0, "z", "u"));

  struct Bad {
    const char* name;
    nlohmann::json json;
  };
  // Each variant is a copy of the valid JSON with one change, so the named fault is the only cause
  // of the error.
  auto noFiles = json;
  noFiles.erase("files");
  auto stringBytes = json;
  // Text is not converted to a number, even when it holds digits.
  stringBytes["files"][0]["bytes"] = "7";
  auto fractional = json;
  // A fraction must be refused, not cut down to 7.
  fractional["files"][0]["bytes"] = 7.5;
  auto noUrl = json;
  noUrl["files"][1].erase("url");
  auto filesObject = json;
  filesObject["files"] = nlohmann::json::object();
  for (const auto& bad : std::vector<Bad>{{"no files", noFiles},
                                          {"string bytes", stringBytes},
                                          {"fractional bytes", fractional},
                                          {"file without url", noUrl},
                                          {"files not an array", filesObject},
                                          {"not an object", nlohmann::json::array()}}) {
    EXPECT_THROW(ModelManifest::fromJson(bad.json), JsonDecodingError) << bad.name;
  }

  // The JSON has the right shape but breaks a manifest rule. Decoding then throws the validation
  // error instead of JsonDecodingError, and callers can tell the two apart.
  auto invalid = json;
  invalid["revision"] = "main";
  try {
    ModelManifest::fromJson(invalid);
    FAIL() << "decoded an invalid manifest";
  } catch (const ModelStoreError& e) {
    EXPECT_EQ(e, ModelStoreError::invalidManifest("revision must be a full lowercase commit"));
  }
}

TEST(ModelStoreError, DescriptionsAndRetry) {
  using E = ModelStoreError;
  struct Row {
    E error;
    const char* description;
    bool retryable;
  };
  // The HTTP rows mark the edges of what may be retried: 408, 429 and the server errors from 500
  // on, but not 407 or 499. An integrity failure counts as retryable as well, whereas a bad
  // manifest, path or record would fail the same way again.
  const std::vector<Row> rows = {
      {E::invalidManifest("files must not be empty"),
       "The model manifest is invalid: files must not be empty.", false},
      {E::unsafePath("../x"), "The model store refused an unsafe path: ../x.", false},
      {E::integrity("a.bin"),
       "A downloaded model file did not match its pinned size or SHA-256: a.bin.", true},
      {E::http(404), "The model server answered HTTP 404.", false},
      {E::http(407), "The model server answered HTTP 407.", false},
      {E::http(408), "The model server answered HTTP 408.", true},
      {E::http(429), "The model server answered HTTP 429.", true},
      {E::http(499), "The model server answered HTTP 499.", false},
      {E::http(500), "The model server answered HTTP 500.", true},
      {E::http(503), "The model server answered HTTP 503.", true},
      {E::invalidResponse("not HTTP"),
       "The model server returned an unexpected response: not HTTP.", true},
      {E::unavailable("cannot write x"), "The model store is unavailable: cannot write x.", true},
      {E::invalidRecord(".uses/a.json"), "A model store record is unreadable: .uses/a.json.",
       false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.errorDescription(), row.description);
    // what() must give the same text as errorDescription(). EXPECT_STREQ compares the characters,
    // since comparing two C strings with EXPECT_EQ would compare pointers.
    EXPECT_STREQ(row.error.what(), row.description);
    EXPECT_EQ(row.error.isRetryable(), row.retryable) << row.description;
  }
  EXPECT_EQ(E::http(404), E::http(404));
  EXPECT_FALSE(E::http(404) == E::http(405));
  // The same text under different kinds is not the same error.
  EXPECT_FALSE(E::unavailable("x") == E::invalidRecord("x"));
  EXPECT_EQ(E::integrity("caf\xc3\xa9"), E::integrity("cafe\xcc\x81"));
}

}  // namespace
}  // namespace ostrevo::models
