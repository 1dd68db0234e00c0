/*
 * Exercises ModelStore on real temporary directories, from finding and verifying installed entries
 * to partial downloads, records of uses and garbage collection. Tests put an entry in place
 * through the fixture, then damage, link or lock things on disk behind the store's back and
 * compare its answer with an expected path, count or error. State is shared through the file
 * system, so several store objects or a helper process can work on one root. Helper processes
 * print a line once they hold a lock or have paused; tests wait for that line before acting, which
 * fixes the order of events without sleeping.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "models/FilePrimitives.h"
#include "models/ModelStore.h"
#include "tests/models/StoreFixture.h"

namespace ostrevo::models {
namespace {

using namespace ostrevo::models::testing;

// Gives a model of 10 and 2 bytes, sizes that the partial download tests count on. Equal arguments
// give an equal manifest, so a test can call this again to refer to an entry it installed earlier;
// another repository gives another entry name.
Model twoFiles(const std::string& repository = "owner/model",
               const std::string& revision = kRevision) {
  return makeModel(repository, {{"weights/model.bin", "0123456789"}, {"config.json", "{}"}},
                   revision);
}

// Collections in these tests remove entries the fixture has just installed.
constexpr std::chrono::seconds kNoGrace{0};

// The record lies beside the entry's directory, not inside it, so a test can alter or remove one
// and leave the other alone.
fs::path recordPath(const ModelStore& store, const Model& model) {
  return store.entriesDirectory() / (model.manifest.entryName() + ".json");
}

// Needs a record that exists and parses. The result is valid JSON again, so a refusal afterwards
// comes from the changed value and not from broken syntax.
void rewriteRecord(const ModelStore& store, const Model& model,
                   const std::function<void(nlohmann::json&)>& change) {
  const auto path = recordPath(store, model);
  auto json = nlohmann::json::parse(readFile(path));
  change(json);
  writeFile(path, json.dump(2));
}

TEST(ModelStore, LayoutAndRecordForm) {
  TempDir dir;
  // The folder "a" is never created: the path is normalized on construction, which also drops the
  // trailing slash, so it equals dir / "store".
  const ModelStore store(dir / "a/../store/");
  EXPECT_EQ(store.root(), dir / "store");
  EXPECT_EQ(store.usesRecording(), UsesRecording::store());
  store.ensureLayout();
  for (const char* name : {".entries", ".uses", ".partial", ".locks"})
    EXPECT_TRUE(fs::is_directory(store.root() / name)) << name;
  // The trash is not part of the initial layout, so its absence is a normal state for a new store.
  EXPECT_FALSE(existsNoFollow(store.trashDirectory()));
  struct stat st {};
  ::lstat(store.root().c_str(), &st);
  // The mask drops the file type but keeps the set-id and sticky bits, so an unexpected special
  // bit would fail this check too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Backup and cleanup tools recognise a cache directory by a tag file with this name that starts
  // with a signature line.
  EXPECT_TRUE(readFile(store.root() / "CACHEDIR.TAG").starts_with("Signature: "));

  const auto model = twoFiles();
  store.writeEntryRecord(model.manifest);
  const std::string text = readFile(recordPath(store, model));
  // Pretty-printed with sorted keys.
  EXPECT_NE(text.find("\n  \"files\": ["), std::string::npos) << text;
  EXPECT_LT(text.find("\"files\""), text.find("\"repository\""));
  EXPECT_LT(text.find("\"repository\""), text.find("\"revision\""));
  EXPECT_LT(text.find("\"revision\""), text.find("\"version\": 1"));
  EXPECT_LT(text.find("\"bytes\""), text.find("\"path\""));
  EXPECT_EQ(store.readEntryRecord(model.manifest.entryName()), model.manifest);
  ::lstat(recordPath(store, model).c_str(), &st);
  // The record's own mode lets anyone read it; it is the 0700 root above it that keeps other users
  // out.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ModelStore, InstalledEntryIsFoundOnlyWhenExactlyAsRecorded) {
  // A row without a spoil function leaves the entry intact, and found defaults to false, so a row
  // has to say so when the entry should survive its change.
  struct Case {
    const char* name;
    std::function<void(const ModelStore&, const Model&, const fs::path&)> spoil;
    bool found = false;
  };
  const std::vector<Case> cases = {
      {"intact", nullptr, true},
      {"extra hidden file",
       [](auto&, auto&, const fs::path& e) { writeFile(e / ".DS_Store", ""); }},
      {"an empty directory leaves no trace",
       [](auto&, auto&, const fs::path& e) { fs::create_directories(e / "empty/deeper"); }, true},
      {"missing file", [](auto&, auto&, const fs::path& e) { fs::remove(e / "config.json"); }},
      {"wrong size",
       [](auto&, auto&, const fs::path& e) {
         ::chmod((e / "config.json").c_str(), 0644);
         // The mode is opened up first so that the write can succeed. "{ }" has three bytes where
         // the record says two, so the size alone gives the change away.
         writeFile(e / "config.json", "{ }");
       }},
      {"file replaced by a link",
       [](auto&, auto&, const fs::path& e) {
         // The link's target has the very bytes the record expects and lies outside the entry, so
         // it is no extra file either. Being a link is the one thing left to object to.
         writeFile(e.parent_path() / "elsewhere", "{}");
         fs::remove(e / "config.json");
         fs::create_symlink(e.parent_path() / "elsewhere", e / "config.json");
       }},
      {"no record", [](auto& s, auto& m, auto&) { fs::remove(recordPath(s, m)); }},
      {"record not JSON", [](auto& s, auto& m, auto&) { writeFile(recordPath(s, m), "{nope"); }},
      {"record version 2",
       [](auto& s, auto& m, auto&) { rewriteRecord(s, m, [](auto& j) { j["version"] = 2; }); }},
      {"record in another order",
       [](auto& s, auto& m, auto&) {
         // Both files are still listed with their right values. Swapping them shows that the
         // record must equal the manifest in sequence too, not just hold the same files.
         rewriteRecord(s, m, [](auto& j) { std::swap(j["files"][0], j["files"][1]); });
       }},
      {"record of another revision",
       [](auto& s, auto& m, auto&) {
         // Forty hex digits have the form of a full commit hash, so this row is about a record
         // that disagrees with the manifest, not about a malformed one.
         rewriteRecord(s, m, [](auto& j) { j["revision"] = std::string(40, 'f'); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per row keeps one row's damage from reaching the next.
    TempDir dir;
    const ModelStore store(dir / "store");
    const auto model = twoFiles();
    const auto entry = install(store, model);
    if (c.spoil) c.spoil(store, model, entry);
    const auto found = store.installedEntry(model.manifest);
    if (c.found)
      EXPECT_EQ(found, entry);
    else
      EXPECT_FALSE(found.has_value());
  }

  // An entry directory that is a link is not an entry.
  TempDir dir;
  const ModelStore store(dir / "store");
  const auto model = twoFiles();
  const auto real = install(store, model);
  // The entry is moved whole and linked back under its old name, so files and record still match
  // when read through the link.
  fs::rename(real, dir / "moved");
  fs::create_symlink(dir / "moved", real);
  EXPECT_FALSE(store.installedEntry(model.manifest));
}

TEST(ModelStore, VerifiedEntryHashesEveryFile) {
  TempDir dir;
  const ModelStore store(dir / "store");
  const auto model = twoFiles();
  const auto entry = install(store, model);
  EXPECT_EQ(store.verifiedEntry(model.manifest), entry);

  std::stop_source stop;
  stop.request_stop();
  // A stop requested before the call ends it with an exception, so a caller cannot mistake a
  // cancelled check for an entry that is not there.
  EXPECT_THROW(store.verifiedEntry(model.manifest, stop.get_token()), CancellationError);

  // Same size, other bytes: installedEntry passes, verification does not.
  ::chmod((entry / "weights/model.bin").c_str(), 0644);
  writeFile(entry / "weights/model.bin", "9876543210");
  EXPECT_EQ(store.installedEntry(model.manifest), entry);
  // Damaged content throws and names the file by its path within the model, while a model that was
  // never installed, checked below, simply gives no entry.
  EXPECT_EQ(storeError([&] { store.verifiedEntry(model.manifest); }),
            ModelStoreError::integrity("weights/model.bin"));
  EXPECT_FALSE(store.verifiedEntry(twoFiles("owner/other").manifest));
}

TEST(ModelStore, ReadEntryRecordOutcomes) {
  TempDir dir;
  const ModelStore store(dir / "store");
  const auto model = twoFiles();
  const std::string name = model.manifest.entryName();
  const std::string label = ".entries/" + name + ".json";
  store.ensureLayout();
  // With the layout in place but no record written, reading gives nothing instead of an error.
  EXPECT_FALSE(store.readEntryRecord(name));

  const auto invalid = ModelStoreError::invalidRecord(label);
  struct Case {
    const char* name;
    std::string text;
    std::optional<ModelStoreError> error;  // nullopt: treated as absent
  };
  // Each JSON variant below is this good record with one thing changed, so its outcome can be
  // traced to that change.
  nlohmann::json good = model.manifest.toJson();
  good["version"] = 1;
  auto v2 = good;
  // An unknown version counts as absent, while a record with no version at all is invalid. A
  // record in another format is thus not reported as damage.
  v2["version"] = 2;
  auto badRevision = good;
  badRevision["revision"] = "main";
  auto noVersion = good;
  noVersion.erase("version");
  auto unsafe = good;
  unsafe["files"][0]["path"] = "../escape";
  // 4 MiB is 4194304 bytes, so the last row is one byte over. Its error carries the bare file
  // name, whereas the other rows expect the label with .entries/ in front.
  const std::vector<Case> cases = {
      {"version 2", v2.dump(), std::nullopt},
      {"not JSON", "{", invalid},
      {"an array", "[]", invalid},
      {"no version", noVersion.dump(), invalid},
      {"fails validation", badRevision.dump(), invalid},
      {"unsafe path", unsafe.dump(), invalid},
      {"over 4 MiB", std::string(4194305, ' '), ModelStoreError::invalidRecord(name + ".json")},
  };
  for (const auto& c : cases) {
    // The text is written straight to the record's path, past the store's own writer, since
    // several of these records could not come from a valid manifest.
    writeFile(store.entriesDirectory() / (name + ".json"), c.text);
    if (!c.error) {
      EXPECT_FALSE(store.readEntryRecord(name)) << c.name;
    } else {
      EXPECT_EQ(storeError([&] { store.readEntryRecord(name); }), *c.error) << c.name;
    }
  }
  // Names that are not the store's never reach the file system.
  for (const char* bad : {"..", "../x", "notes"})
    EXPECT_EQ(storeError([&] { store.readEntryRecord(bad); }).kind(),
              ModelStoreError::Kind::unsafePath);
}

TEST(ModelStore, DiscardEntryTrashesDirectoryThenRecord) {
  TempDir dir;
  const ModelStore store(dir / "store");
  const auto model = twoFiles();
  const auto entry = install(store, model);
  store.discardEntry(model.manifest.entryName());
  EXPECT_FALSE(existsNoFollow(entry));
  EXPECT_FALSE(existsNoFollow(recordPath(store, model)));
  // is_empty throws for a path that does not exist, so this shows both that the trash directory
  // was made and that the entry moved there was deleted before the call returned.
  EXPECT_TRUE(fs::is_empty(store.trashDirectory()));
  EXPECT_EQ(storeError([&] { store.discardEntry(".."); }).kind(),
            ModelStoreError::Kind::unsafePath);
  // Joined to a store directory, ".." would lead out of it. The root still standing shows that the
  // name was refused before anything was moved.
  EXPECT_TRUE(fs::is_directory(store.root()));
}

TEST(ModelStore, PartialBytesCountsUpToThePinnedSize) {
  TempDir dir;
  const ModelStore store(dir / "store");
  const auto model = twoFiles();  // 10 and 2 bytes
  // No partial download is zero bytes, not an error.
  EXPECT_EQ(store.partialBytes(model.manifest), 0);
  const auto partial = store.partialURL(model.manifest);
  writeFile(partial / "weights/model.bin", "0123");
  EXPECT_EQ(store.partialBytes(model.manifest), 4);
  writeFile(partial / "config.json", "{}{}{}");  // longer than pinned
  // The config file holds six bytes but is pinned at two, so it adds two: 4 + 2 = 6. Without the
  // limit, progress could pass the model's total size.
  EXPECT_EQ(store.partialBytes(model.manifest), 6);
  writeFile(partial / "stray", "0123456789");
  // The ten bytes of a file the manifest does not list add nothing.
  EXPECT_EQ(store.partialBytes(model.manifest), 6);
  fs::remove(partial / "config.json");
  writeFile(dir / "elsewhere", "{}");
  fs::create_symlink(dir / "elsewhere", partial / "config.json");
  // The link's target has exactly the pinned two bytes, yet it counts as zero, which leaves the
  // four bytes of the weights file.
  EXPECT_EQ(store.partialBytes(model.manifest), 4);
}

TEST(ModelStore, DiscardPartial) {
  TempDir dir;
  const ModelStore store(dir / "store");
  const auto model = twoFiles();
  // The result says whether there was a partial download to discard. Asking about a store that
  // does not exist must not bring it into being.
  EXPECT_FALSE(store.discardPartial(model.manifest));
  EXPECT_FALSE(existsNoFollow(store.root()));  // nothing created

  store.ensureLayout();
  EXPECT_FALSE(store.discardPartial(model.manifest));
  writeFile(store.partialURL(model.manifest) / "weights/model.bin", "01");
  {
    // The lock is held by a separate process, as it would be by another application. Waiting for
    // "locked" makes sure it is taken before the discard is tried; when the block ends the helper
    // goes, and the same call then succeeds.
    Child downloader({MODELS_STORE_HELPER, "lock", store.lockURL(model.manifest.entryName())});
    ASSERT_EQ(downloader.readLine(), "locked");
    EXPECT_EQ(
        storeError([&] { store.discardPartial(model.manifest); }),
        ModelStoreError::unavailable("another app is downloading " + model.manifest.entryName()));
    EXPECT_TRUE(existsNoFollow(store.partialURL(model.manifest)));
  }
  EXPECT_TRUE(store.discardPartial(model.manifest));
  EXPECT_FALSE(existsNoFollow(store.partialURL(model.manifest)));
  EXPECT_TRUE(ModelFileLock::tryAcquire(store.lockURL(model.manifest.entryName())));  // released
}

TEST(ModelStore, TakePartialFile) {
  TempDir dir;
  const ModelStore store(dir / "store");
  const auto model = twoFiles();
  const std::string file = "weights/model.bin";
  // The file name is checked against the manifest before the disk is looked at: the store does not
  // exist yet, and the error is still about the manifest.
  EXPECT_EQ(storeError([&] { store.takePartialFile(model.manifest, "other.bin", dir / "out"); }),
            ModelStoreError::invalidManifest("no file other.bin"));
  EXPECT_FALSE(store.takePartialFile(model.manifest, file, dir / "out"));
  EXPECT_FALSE(existsNoFollow(store.root()));

  const auto partial = store.partialURL(model.manifest);
  writeFile(partial / file, "0123456789");
  writeFile(partial / "config.json", "{}");
  writeFile(dir / "taken", "mine");
  // An existing destination is never overwritten. The call fails with both the destination and the
  // partial file left as they were.
  EXPECT_EQ(storeError([&] { store.takePartialFile(model.manifest, file, dir / "taken"); }),
            ModelStoreError::unavailable("taken exists"));
  EXPECT_EQ(readFile(dir / "taken"), "mine");
  EXPECT_TRUE(existsNoFollow(partial / file));

  // The destination's parent folder is not created for the caller. The failed move is reported
  // with its errno, and the partial file stays, so the caller can try again with another path.
  EXPECT_EQ(storeError([&] { store.takePartialFile(model.manifest, file, dir / "no/such/out"); }),
            ModelStoreError::unavailable("cannot move " + file + " (errno " +
                                         std::to_string(ENOENT) + ")"));
  {
    Child downloader({MODELS_STORE_HELPER, "lock", store.lockURL(model.manifest.entryName())});
    ASSERT_EQ(downloader.readLine(), "locked");
    EXPECT_EQ(
        storeError([&] { store.takePartialFile(model.manifest, file, dir / "out.bin"); }),
        ModelStoreError::unavailable("another app is downloading " + model.manifest.entryName()));
  }
  EXPECT_TRUE(existsNoFollow(partial / file));

  // Returns the size of the file moved. Taking one file ends the whole partial download: the
  // complete config.json beside it is deleted too, so a caller cannot fetch the files one after
  // another this way.
  EXPECT_EQ(store.takePartialFile(model.manifest, file, dir / "out.bin"), 10);
  EXPECT_EQ(readFile(dir / "out.bin"), "0123456789");
  EXPECT_FALSE(existsNoFollow(partial));

  // A partial without that file: nothing taken, the partial still goes.
  writeFile(partial / "config.json", "{}");
  EXPECT_FALSE(store.takePartialFile(model.manifest, file, dir / "out2.bin"));
  EXPECT_FALSE(existsNoFollow(partial));
  EXPECT_FALSE(existsNoFollow(dir / "out2.bin"));
}

TEST(ModelStore, RecordUses) {
  TempDir dir;
  const ModelStore store(dir / "store");
  // Works on a store without a layout yet, and an empty list still writes a record, which is how
  // an application says that it uses nothing.
  store.recordUses("com.ostrevo.quorvel.mac", {});
  const auto path = store.usesDirectory() / "com.ostrevo.quorvel.mac.json";
  const auto record = nlohmann::json::parse(readFile(path));
  EXPECT_EQ(record, (nlohmann::json{{"version", 1},
                                    {"app", "com.ostrevo.quorvel.mac"},
                                    {"models", nlohmann::json::array()}}));

  const auto b = twoFiles("owner/bbb"), a = twoFiles("owner/aaa");
  // Replaces the earlier record rather than adding to it. The list b, a, b is stored sorted as a,
  // b, b with the duplicate kept; modelsInUse returns a set, so it counts two.
  store.recordUses("com.ostrevo.quorvel.mac", {b.manifest, a.manifest, b.manifest});
  EXPECT_EQ(
      nlohmann::json::parse(readFile(path))["models"],
      (nlohmann::json{a.manifest.entryName(), b.manifest.entryName(), b.manifest.entryName()}));
  EXPECT_EQ(store.modelsInUse(),
            (std::set<std::string>{a.manifest.entryName(), b.manifest.entryName()}));

  // The identifier becomes a file name, so a slash, a leading dot or dash, an underscore, empty
  // text and an overlong name are refused before anything is written.
  for (const std::string& bad : {std::string(".hidden"), std::string(256, 'a'), std::string(""),
                                 std::string("a_b"), std::string("a/b"), std::string("-a")})
    EXPECT_EQ(storeError([&] { store.recordUses(bad, {}); }),
              ModelStoreError::invalidManifest("invalid app identifier"))
        << bad;
  // The longest identifier whose record and temporary name fit a 255-byte file name.
  EXPECT_NO_THROW(store.recordUses(std::string(208, 'a'), {}));
  // The 208 letters leave 47 of 255 characters for .json and whatever the temporary name adds.
  // That record lists no models, so the count stays at two.
  EXPECT_EQ(store.modelsInUse().size(), 2u);

  // Disabled: nothing written, nothing created.
  const ModelStore off(dir / "off", UsesRecording::disabled());
  off.recordUses("app", {a.manifest});
  EXPECT_FALSE(existsNoFollow(dir / "off"));

  // Own directory: written there; collection reads both.
  const ModelStore own(dir / "store", UsesRecording::directory(dir / "own-uses/"));
  own.recordUses("other.app", {twoFiles("owner/ccc").manifest});
  EXPECT_TRUE(fs::exists(dir / "own-uses/other.app.json"));
  // Two names come from the store's .uses directory and the third, owner/ccc, from the separate
  // one.
  EXPECT_EQ(own.modelsInUse().size(), 3u);
  EXPECT_EQ(store.modelsInUse().size(), 2u);  // the plain store does not see it
}

TEST(ModelStore, MalformedUsesRecordsStopCollection) {
  // Builds a valid record without models for the given application; the rows below break one part
  // of it at a time.
  const auto app = [](const char* name) {
    return nlohmann::json{{"version", 1}, {"app", name}, {"models", nlohmann::json::array()}};
  };
  struct Case {
    const char* name;
    const char* file;
    std::string text;
  };
  auto v2 = app("a");
  v2["version"] = 2;
  auto numbers = app("a");
  numbers["models"] = {1, 2};
  // Two rows turn on the file name: notes.txt is no record at all, and a valid record for "b"
  // filed as a.json is refused because the name and the application inside must agree.
  const std::vector<Case> cases = {
      {"foreign file", "notes.txt", "hello"},
      {"not JSON", "a.json", "{"},
      {"misnamed", "a.json", app("b").dump()},
      {"version 2", "a.json", v2.dump()},
      {"models not names", "a.json", numbers.dump()},
      {"missing app", "a.json", R"({"version":1,"models":[]})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const ModelStore store(dir / "store");
    install(store, twoFiles());
    writeFile(store.usesDirectory() / c.file, c.text);
    const auto expected = ModelStoreError::invalidRecord(std::string(".uses/") + c.file);
    EXPECT_EQ(storeError([&] { store.modelsInUse(); }), expected) << c.name;
    // Collection stops with the same error instead of skipping the bad record. What it cannot read
    // might be the claim that keeps an entry in use, so it must not go on to remove anything.
    EXPECT_EQ(storeError([&] { store.collectGarbage(); }), expected) << c.name;
    EXPECT_TRUE(store.installedEntry(twoFiles().manifest)) << c.name;
  }

  // A hidden file (an interrupted record write) is ignored; in an own uses
  // directory the label is that directory's name.
  TempDir dir;
  const ModelStore store(dir / "store", UsesRecording::directory(dir / "mine"), kNoGrace);
  install(store, twoFiles());
  writeFile(store.usesDirectory() / ".a.json.1234.tmp", "garbage");
  // With no grace period the new entry goes at once, which proves that the collection ran through
  // in spite of the hidden file.
  EXPECT_EQ(store.collectGarbage(), std::vector<std::string>{twoFiles().manifest.entryName()});
  writeFile(dir / "mine/x.txt", "");
  EXPECT_EQ(storeError([&] { store.collectGarbage(); }),
            ModelStoreError::invalidRecord("mine/x.txt"));
}

TEST(ModelStore, CollectGarbageRemovesOnlyWhatNobodyUsesOrHolds) {
  TempDir dir;
  // Two of the entries installed below, owner/unused and aaa/first, are free to go. The others
  // each get a single reason to stay, so a failure points at one rule.
  const ModelStore store(dir / "store", UsesRecording::store(), kNoGrace);
  const auto unused = twoFiles("owner/unused");
  const auto used = twoFiles("owner/used");
  const auto locked = twoFiles("owner/locked");
  const auto extraFile = twoFiles("owner/extra");
  const auto version2 = twoFiles("owner/version2");
  const auto noRecord = twoFiles("owner/norecord");
  const auto alsoUnused = twoFiles("aaa/first");
  for (const auto* m : {&unused, &used, &locked, &extraFile, &version2, &noRecord, &alsoUnused})
    install(store, *m);
  // With a file its record does not list, the entry is no longer exactly what was installed, and
  // removing it would delete someone's data.
  writeFile(store.entryURL(extraFile.manifest) / "notes.txt", "mine");
  rewriteRecord(store, version2, [](auto& j) { j["version"] = 2; });
  fs::remove(recordPath(store, noRecord));
  // A directory named like an entry whose record names another entry.
  const auto impostor = twoFiles("owner/impostor");
  // layOut places the files without writing a record. The copied record is well formed but names
  // owner/unused, so it cannot vouch for this directory.
  layOut(store.entryURL(impostor.manifest), impostor);
  writeFile(recordPath(store, impostor), readFile(recordPath(store, unused)));
  // Names the store did not make.
  writeFile(store.root() / "notes/readme.txt", "mine");
  writeFile(store.root() / ("owner--file@" + std::string(40, 'a')), "a file named like an entry");

  store.recordUses("com.ostrevo.quorvel.mac", {used.manifest});

  // Partial downloads: unused, in use, and one being downloaded.
  writeFile(store.partialURL(unused.manifest) / "config.json", "{");
  // Has the same content as the unused one above; the record of uses alone makes the difference
  // between keeping and removing it.
  writeFile(store.partialURL(used.manifest) / "config.json", "{");
  const auto downloading = twoFiles("owner/downloading");
  writeFile(store.partialURL(downloading.manifest) / "config.json", "{");
  writeFile(store.partialRoot() / "foreign/x", "x");

  // The trash: a leftover of an earlier removal and something else.
  const std::string leftover = unused.manifest.entryName() + "." + newUuid();
  // The store's own leftovers are named by an entry name, a dot and a UUID. A name without that
  // form, such as keep-me, is left alone even inside the trash.
  writeFile(store.trashDirectory() / leftover / "x", "x");
  writeFile(store.trashDirectory() / "keep-me", "x");

  // A lock held by another process protects an entry even though no application has recorded a use
  // of it.
  Child holder({MODELS_STORE_HELPER, "lock", store.lockURL(locked.manifest.entryName())});
  ASSERT_EQ(holder.readLine(), "locked");
  Child downloader({MODELS_STORE_HELPER, "lock", store.lockURL(downloading.manifest.entryName())});
  ASSERT_EQ(downloader.readLine(), "locked");

  const auto removed = store.collectGarbage();
  // The names come back sorted: aaa/first was installed last but is listed first.
  EXPECT_EQ(removed, (std::vector<std::string>{alsoUnused.manifest.entryName(),
                                               unused.manifest.entryName()}));
  EXPECT_FALSE(existsNoFollow(store.entryURL(unused.manifest)));
  EXPECT_FALSE(existsNoFollow(recordPath(store, unused)));
  for (const auto* kept : {&used, &locked, &extraFile, &version2, &noRecord, &impostor})
    EXPECT_TRUE(fs::is_directory(store.entryURL(kept->manifest))) << kept->manifest.repository;
  EXPECT_TRUE(store.installedEntry(used.manifest));
  EXPECT_EQ(readFile(store.entryURL(extraFile.manifest) / "notes.txt"), "mine");
  EXPECT_EQ(readFile(store.root() / "notes/readme.txt"), "mine");
  EXPECT_TRUE(existsNoFollow(store.root() / ("owner--file@" + std::string(40, 'a'))));

  EXPECT_FALSE(existsNoFollow(store.partialURL(unused.manifest)));
  EXPECT_TRUE(existsNoFollow(store.partialURL(used.manifest)));
  // Nobody has recorded a use of this model; the downloader's lock is what saves its partial.
  EXPECT_TRUE(existsNoFollow(store.partialURL(downloading.manifest)));
  EXPECT_TRUE(existsNoFollow(store.partialRoot() / "foreign/x"));

  EXPECT_FALSE(existsNoFollow(store.trashDirectory() / leftover));
  EXPECT_TRUE(existsNoFollow(store.trashDirectory() / "keep-me"));
  std::vector<std::string> trash;
  for (const auto& item : fs::directory_iterator(store.trashDirectory()))
    trash.push_back(item.path().filename().string());
  // Entries removed in this run passed through the trash as well, so finding just keep-me shows
  // that they were deleted and not merely moved.
  EXPECT_EQ(trash, std::vector<std::string>{"keep-me"});

  // Once the holder is gone, the next run removes its entry.
  holder.closeStdin();
  // Waiting for the process to end guarantees that its lock is gone before the next collection
  // starts.
  EXPECT_EQ(holder.wait(), 0);
  // The entries with an extra file, an unknown version, no record or a wrong record are still
  // kept: their reasons do not wear off with another run.
  EXPECT_EQ(store.collectGarbage(), std::vector<std::string>{locked.manifest.entryName()});
  EXPECT_TRUE(store.collectGarbage().empty());

  // Releasing everything makes the used entry collectable too.
  store.recordUses("com.ostrevo.quorvel.mac", {});
  // The empty list replaced the application's earlier record, so nothing claims this entry any
  // more.
  EXPECT_EQ(store.collectGarbage(), std::vector<std::string>{used.manifest.entryName()});
}

TEST(ModelStore, CollectionNeverFollowsLinks) {
  TempDir dir;
  const ModelStore store(dir / "store", UsesRecording::store(), kNoGrace);
  // Outside data that links inside the store point at.
  const auto outside = twoFiles("owner/outside");
  // A complete set of files makes the linked entry look right in every respect except for being a
  // link.
  layOut(dir / "outside-entry", outside);
  writeFile(dir / "outside-partial/config.json", "{");

  // An entry that is a link to a perfect copy elsewhere, with its record.
  store.ensureLayout();
  fs::create_symlink(dir / "outside-entry", store.entryURL(outside.manifest));
  store.writeEntryRecord(outside.manifest);
  // A partial download that is a link.
  const auto partial = twoFiles("owner/partial");
  fs::create_symlink(dir / "outside-partial", store.partialURL(partial.manifest));

  // The result lists removed entries and not partial downloads, so it is empty although the linked
  // partial was deleted in this run.
  EXPECT_TRUE(store.collectGarbage().empty());
  EXPECT_TRUE(fs::is_symlink(store.entryURL(outside.manifest)));
  EXPECT_EQ(readFile(dir / "outside-entry/config.json"), "{}");
  EXPECT_FALSE(existsNoFollow(store.partialURL(partial.manifest)));  // the link itself went
  EXPECT_EQ(readFile(dir / "outside-partial/config.json"), "{");
  EXPECT_EQ(store.partialBytes(partial.manifest), 0);

  // A trash that is a link: nothing is moved through it.
  const auto unused = twoFiles("owner/unused");
  install(store, unused);
  fs::create_directories(dir / "outside-trash");
  // The trash's name has to be free before a link can take it; remove_all also accepts a path that
  // does not exist.
  fs::remove_all(store.trashDirectory());
  fs::create_symlink(dir / "outside-trash", store.trashDirectory());
  // A linked trash stops the collection with an error before the entry is moved. The checks below
  // find the entry still installed and nothing behind the link.
  EXPECT_EQ(storeError([&] { store.collectGarbage(); }).kind(), ModelStoreError::Kind::unsafePath);
  EXPECT_TRUE(store.installedEntry(unused.manifest));
  EXPECT_TRUE(fs::is_empty(dir / "outside-trash"));
}

TEST(ModelStore, LinkedStoreDirectoriesAreNeverPassedThrough) {
  TempDir dir;
  const ModelStore store(dir / "store");
  const auto model = twoFiles();
  const auto paused = twoFiles("owner/paused");
  install(store, model);
  layOut(store.partialURL(paused.manifest), paused);
  // .entries and .partial now live elsewhere and are linked back in.
  const fs::path entries = dir / "entries-elsewhere";
  const fs::path partials = dir / "partial-elsewhere";
  // Both directories are moved whole and linked back, so plain path lookups still reach valid
  // data. What the store refuses below is refused because of the link.
  fs::rename(store.entriesDirectory(), entries);
  fs::create_symlink(entries, store.entriesDirectory());
  fs::rename(store.partialRoot(), partials);
  fs::create_symlink(partials, store.partialRoot());
  const std::string name = model.manifest.entryName();
  const std::string pausedName = paused.manifest.entryName();

  EXPECT_FALSE(store.installedEntry(model.manifest));
  // A record behind a linked directory is an error here, not an absent record as it would be if
  // the file did not exist.
  EXPECT_EQ(storeError([&] { store.readEntryRecord(name); }),
            ModelStoreError::invalidRecord(name + ".json"));
  EXPECT_EQ(storeError([&] { store.writeEntryRecord(paused.manifest); }),
            ModelStoreError::unavailable("cannot write " + pausedName + ".json"));
  // All 12 bytes of the paused model can be reached through the link, yet none of them count.
  EXPECT_EQ(store.partialBytes(paused.manifest), 0);
  // Nothing is unused as far as the store can tell through links: the entry
  // and the paused download behind them stay.
  EXPECT_TRUE(store.collectGarbage().empty());
  EXPECT_TRUE(existsNoFollow(store.entryURL(model.manifest)));
  EXPECT_TRUE(existsNoFollow(entries / (name + ".json")));
  // The refused write above left nothing behind the link.
  EXPECT_FALSE(existsNoFollow(entries / (pausedName + ".json")));
  EXPECT_EQ(readFile(partials / pausedName / "config.json"), "{}");
}

TEST(ModelStore, AFreshEntryOutlivesCollectionsUntilItIsClaimed) {
  // Another application collects between this one's install and its record
  // of the uses: the fresh entry stays. Once claimed and released, it goes at
  // the next collection, grace or not.
  TempDir dir;
  const ModelStore store(dir / "store");
  const auto model = twoFiles();
  install(store, model);
  const std::string root = store.root().string();
  // Runs a collection in another process with a grace period of 3600 seconds and returns the lines
  // it prints before "done", one per removed entry. An empty line ends the loop too, so a helper
  // that stops early cannot keep it going.
  const auto collect = [&] {
    Child other({MODELS_STORE_HELPER, "collect", root, "3600"});
    std::vector<std::string> lines;
    for (auto line = other.readLine(); !line.empty() && line != "done"; line = other.readLine())
      lines.push_back(line);
    EXPECT_EQ(other.wait(), 0);
    return lines;
  };
  EXPECT_TRUE(collect().empty());
  EXPECT_TRUE(store.installedEntry(model.manifest));

  store.recordUses("com.ostrevo.quorvel.mac", {model.manifest});
  EXPECT_TRUE(collect().empty());
  store.recordUses("com.ostrevo.quorvel.mac", {});
  // Far less than the hour of grace has passed, so it is the claim and its release, not the
  // entry's age, that let it go.
  EXPECT_EQ(collect(), std::vector<std::string>{model.manifest.entryName()});
  EXPECT_FALSE(store.installedEntry(model.manifest));
}

TEST(ModelStore, UsesRecordedWhileACollectionRunsAreReadAgainUnderTheLock) {
  // The collector (another process, no grace) has read the uses and is about
  // to look at the entry when this application records that it uses it.
  TempDir dir;
  const ModelStore store(dir / "store");
  const auto model = twoFiles();
  const auto other = twoFiles("owner/other");
  install(store, model);
  install(store, other);
  const std::string name = model.manifest.entryName();
  // The last argument makes the helper stop when it comes to that entry. It prints "paused" and
  // waits for its input to close, which opens a fixed window for the record of uses written next.
  Child collector({MODELS_STORE_HELPER, "collect", store.root().string(), "0", name});
  ASSERT_EQ(collector.readLine(), "paused");
  store.recordUses("com.ostrevo.quorvel.mac", {model.manifest});
  collector.closeStdin();
  // Removing the other entry proves that the collector carried on with real work. It spared the
  // first one although no use was on record when it began, so it must have read the uses again
  // before deciding.
  EXPECT_EQ(collector.readLine(), other.manifest.entryName());
  EXPECT_EQ(collector.readLine(), "done");
  EXPECT_EQ(collector.wait(), 0);
  EXPECT_TRUE(store.installedEntry(model.manifest));
  EXPECT_FALSE(store.installedEntry(other.manifest));
}

TEST(ModelStore, CollectionWhenDisabledOrMissing) {
  TempDir dir;
  const ModelStore store(dir / "store");
  install(store, twoFiles());
  writeFile(store.usesDirectory() / "notes.txt", "would fail if read");
  const ModelStore off(dir / "store", UsesRecording::disabled());
  // With recording disabled the store cannot know what is in use, so it removes nothing. It also
  // does not read the uses, or the foreign notes.txt would have raised an error.
  EXPECT_TRUE(off.collectGarbage().empty());
  EXPECT_TRUE(store.installedEntry(twoFiles().manifest));
  // A root that does not exist counts as having nothing to collect, and the call does not create
  // it.
  EXPECT_TRUE(ModelStore(dir / "nothing").collectGarbage().empty());
  EXPECT_FALSE(existsNoFollow(dir / "nothing"));
}

}  // namespace
}  // namespace ostrevo::models
