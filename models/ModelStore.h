// The shared, content-addressed model store.
//
// Layout under root (E an entry name, A an application identifier):
//   E/                 an installed entry: exactly its manifest's files
//   .entries/E.json    the entry's record (what it holds)
//   .uses/A.json       which entries application A uses
//   .partial/E/        the download in progress for E
//   .locks/E.lock      E's lock file, never deleted
//   .trash/E.UUID      an entry or partial download being deleted
//
// Guarantees:
//  - a ModelStore value holds no mutable state; use it from any thread;
//  - only the holder of an entry's lock writes its partial download or
//    installs it; discardPartial, takePartialFile and collectGarbage take the
//    lock without waiting; lookups take no lock and rely on every visible
//    change being one rename;
//  - nothing named in any application's uses record is collected, nor an
//    entry whose lock is held, whose record is missing or of another version,
//    or whose directory differs from its record; names the store did not make
//    are never touched. The uses are read again once an entry's lock is
//    taken, so a record written meanwhile still counts;
//  - an entry that was installed, or found and verified by an installer, and
//    that no uses record has named since, is kept for a grace period (its
//    record's modification time is the clock), so an application that
//    installs and then records its uses never loses the entry to another
//    application's collection in between. recordUses dates the records of
//    the entries it names back to the epoch: once claimed, an entry is
//    collectable as soon as nobody uses it any more;
//  - records are pretty-printed JSON with sorted keys, replaced atomically.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "models/ModelManifest.h"

namespace ostrevo::models {

// Where an application's uses record goes.
class UsesRecording {
 public:
  enum class Kind { directory, store, disabled };

  // Records go into dir (kept standardized); collection reads it besides the store's own.
  static UsesRecording directory(const std::filesystem::path& dir);
  static UsesRecording store() { return UsesRecording(Kind::store, {}); }
  static UsesRecording disabled() { return UsesRecording(Kind::disabled, {}); }

  Kind kind() const { return kind_; }
  const std::filesystem::path& directoryPath() const {
    return directory_;
  }  // empty unless directory

  friend bool operator==(const UsesRecording&, const UsesRecording&) = default;

 private:
  UsesRecording(Kind kind, std::filesystem::path dir) : kind_(kind), directory_(std::move(dir)) {}
  Kind kind_;
  std::filesystem::path directory_;
};

class ModelStore {
 public:
  static constexpr std::int64_t recordLimit = 4194304;
  // How long a fresh, not yet claimed entry is kept from collection.
  static constexpr std::chrono::seconds defaultCollectionGrace{3600};

  explicit ModelStore(const std::filesystem::path& root,
                      UsesRecording usesRecording = UsesRecording::store(),
                      std::chrono::seconds collectionGrace = defaultCollectionGrace);

  const std::filesystem::path& root() const { return root_; }
  const UsesRecording& usesRecording() const { return usesRecording_; }
  std::chrono::seconds collectionGrace() const { return collectionGrace_; }

  // The fixed places of the layout.
  std::filesystem::path entriesDirectory() const { return root_ / ".entries"; }
  std::filesystem::path usesDirectory() const { return root_ / ".uses"; }
  std::filesystem::path partialRoot() const { return root_ / ".partial"; }
  std::filesystem::path locksDirectory() const { return root_ / ".locks"; }
  std::filesystem::path trashDirectory() const { return root_ / ".trash"; }
  std::filesystem::path partialURL(const ModelManifest& manifest) const;
  std::filesystem::path lockURL(std::string_view entryName) const;

  // Creates root (with parents), .entries, .uses, .partial and .locks, then
  // excludes root from backups.
  void ensureLayout() const;

  // root / entryName.
  std::filesystem::path entryURL(const ModelManifest& manifest) const;

  // The cheap check made on every load, without hashing: a real directory,
  // an equal record, exactly the listed regular files at their sizes. Never throws.
  std::optional<std::filesystem::path> installedEntry(const ModelManifest& manifest) const noexcept;

  // installedEntry, then every file hashed: integrity with the path of the
  // first mismatch; hashing errors and CancellationError pass through.
  std::optional<std::filesystem::path> verifiedEntry(const ModelManifest& manifest,
                                                     std::stop_token stop = {}) const;

  // The manifest of .entries/NAME.json; nothing when there is no record or it
  // has another version; invalidRecord when it cannot be read, decoded or validated.
  std::optional<ModelManifest> readEntryRecord(const std::string& entryName) const;

  // Writes .entries/ENTRY.json (version 1). The caller holds the entry's lock.
  void writeEntryRecord(const ModelManifest& manifest) const;

  // Restarts the grace period of an entry (dates its record now), as an
  // installer does when it hands out an entry it found. Errors are ignored:
  // without a record there is nothing to collect either.
  void freshenEntry(const std::string& entryName) const noexcept;

  // Moves the entry directory to the trash in one rename, then unlinks its
  // record (ignoring the outcome). The caller holds the entry's lock.
  void discardEntry(const std::string& entryName) const;

  // Bytes of the manifest's files in the partial download, each counted up to
  // its pinned size.
  std::int64_t partialBytes(const ModelManifest& manifest) const;

  // Moves a paused partial download to the trash. False when there is none
  // (and when the root does not exist, without creating anything); unavailable
  // "another app is downloading ENTRY" while a downloader holds the lock.
  bool discardPartial(const ModelManifest& manifest) const;

  // Moves one file of a partial download to destination and trashes the rest
  // of the partial download. The moved size, or nothing when there was no such
  // regular file (or no partial download, or no root).
  std::optional<std::int64_t> takePartialFile(const ModelManifest& manifest,
                                              const std::string& path,
                                              const std::filesystem::path& destination) const;

  // Replaces app's uses record with exactly these models (an empty list
  // releases everything), then ends the grace period of every entry named.
  // invalidManifest "invalid app identifier".
  void recordUses(const std::string& app, const std::vector<ModelManifest>& models) const;

  // Every entry name any uses record lists. invalidRecord on any foreign or
  // malformed file in a uses directory.
  std::set<std::string> modelsInUse() const;

  // Trashes every unused, unlocked entry that still matches its record and is
  // past its grace period, every unused unlocked partial download, and
  // empties the trash of store-made items. The removed entry names, ascending.
  std::vector<std::string> collectGarbage() const;

  // dir holds exactly files' paths, all regular files, and with checkSizes
  // each of its pinned size. dir is reached from base as listFiles does;
  // listFiles errors come through.
  static bool entryMatches(const std::filesystem::path& dir, const std::vector<ModelFile>& files,
                           bool checkSizes, const std::filesystem::path& base = {});

  // At most 255 characters of ^[A-Za-z0-9][A-Za-z0-9.-]*$.
  static bool isValidAppIdentifier(std::string_view app);

 private:
  // Sets the modification time of the entry's record; false when it cannot.
  bool dateEntryRecord(const std::string& entryName, const struct timespec& when) const noexcept;
  // Whether the entry's record was dated within the grace period.
  bool withinGrace(const std::string& entryName) const;

  std::filesystem::path root_;
  UsesRecording usesRecording_;
  std::chrono::seconds collectionGrace_;
};

}  // namespace ostrevo::models
