/*
 * Keeps downloaded model files beneath one root directory and decides which of them are installed,
 * claimed by an application or ready to be removed. Everything lasting is on disk: an entry
 * directory counts as installed while its JSON record agrees with it, uses records hold the
 * claims, and the modification time of an entry's record is its grace clock. Removal goes through
 * the trash: discardEntry, discardPartial and takePartialFile move things there, and
 * collectGarbage deletes them at its end. recordUses and collectGarbage depend on each other's
 * order of steps. The first writes the claim and then ages the record; the second checks the age
 * and then reads the claims again.
 */
#include "models/ModelStore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "models/FilePrimitives.h"

namespace fs = std::filesystem;

namespace ostrevo::models {

namespace {

// A directory reached from base without following a link (no base: the
// path's own last component is not followed).
bool isRealDirectory(const fs::path& path, const fs::path& base = {}) {
  const auto st = statAt(path, base);
  return st && S_ISDIR(st->st_mode);
}

// A symbolic link counts as existing even when its target is missing, because lstat examines the
// link itself. takePartialFile relies on this to refuse a destination occupied by a dangling link.
bool existsNoFollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string encodeRecord(const nlohmann::json& record) {
  // nlohmann's object keeps its keys sorted, which is the order records use.
  return record.dump(2);
}

// A trash item the store made: ENTRY + "." + UUID.
bool isTrashName(std::string_view name) {
  // The tail is a dot and a 36-character UUID, 37 characters together. A name of 37 or fewer would
  // leave nothing for the entry name in front.
  if (name.size() <= 37) return false;
  const std::string_view tail = name.substr(name.size() - 37);
  return tail[0] == '.' && isUuid(tail.substr(1)) && isEntryName(name.substr(0, name.size() - 37));
}

void requireEntryName(const std::string& name) {
  // Callers pass names from outside too; a name like ".." must not reach the file system.
  if (!isEntryName(name)) throw ModelStoreError::unsafePath(name);
}

// Collects the union of the names listed by the records in one uses directory; a missing directory
// gives an empty set. A malformed record throws instead of being skipped, because skipping it
// would make that application's entries look unused to collectGarbage.
std::set<std::string> readUsesRecords(const fs::path& directory, const std::string& label,
                                      const fs::path& base) {
  std::set<std::string> models;
  if (!isRealDirectory(directory, base)) return models;
  for (const auto& name : listDirectory(directory, base)) {
    // No real record is lost here, since isValidAppIdentifier requires a letter or digit first.
    if (name.starts_with(".")) continue;  // atomicWrite's temporary files
    const auto invalid = ModelStoreError::invalidRecord(label + "/" + name);
    if (!name.ends_with(".json")) throw invalid;
    const auto bytes = readSmallFile(directory / name, ModelStore::recordLimit, base);
    // A name that was listed but yields no content is an error here, while readEntryRecord takes
    // the same result to mean that there is no record.
    if (!bytes) throw invalid;
    std::vector<std::string> listed;
    try {
      const auto record = nlohmann::json::parse(*bytes);
      if (!record.is_object()) throw invalid;
      const auto version = record.find("version");
      const auto app = record.find("app");
      const auto list = record.find("models");
      if (version == record.end() || !version->is_number_integer() || app == record.end() ||
          !app->is_string() || list == record.end() || !list->is_array())
        throw invalid;
      if (version->get<std::int64_t>() != 1) throw invalid;
      // Ties the record to its file name: a record whose app is "org.demo" must be stored as
      // "org.demo.json". A copy under another name would otherwise keep claims alive that
      // recordUses for "org.demo" never replaces.
      if (!canonicallyEqual(app->get<std::string>() + ".json", name)) throw invalid;
      for (const auto& item : *list) {
        if (!item.is_string()) throw invalid;
        listed.push_back(item.get<std::string>());
      }
    } catch (const nlohmann::json::exception&) {
      throw invalid;
    }
    models.insert(listed.begin(), listed.end());
  }
  return models;
}

}  // namespace

UsesRecording UsesRecording::directory(const fs::path& dir) {
  return UsesRecording(Kind::directory, standardized(dir));
}

ModelStore::ModelStore(const fs::path& root, UsesRecording usesRecording,
                       std::chrono::seconds collectionGrace)
    : root_(standardized(root)),
      usesRecording_(std::move(usesRecording)),
      collectionGrace_(collectionGrace) {}

fs::path ModelStore::partialURL(const ModelManifest& manifest) const {
  return partialRoot() / manifest.entryName();
}

// The lock file lies outside both the entry and the partial directory, so moving either to the
// trash leaves the lock in place for its holder.
fs::path ModelStore::lockURL(std::string_view entryName) const {
  return locksDirectory() / (std::string(entryName) + ".lock");
}

fs::path ModelStore::entryURL(const ModelManifest& manifest) const {
  return root_ / manifest.entryName();
}

// The root comes first because the other directories lie inside it. Methods that take a lock call
// this beforehand so that .locks exists.
void ModelStore::ensureLayout() const {
  ensureDirectory(root_, root_);
  ensureDirectory(entriesDirectory(), root_);
  ensureDirectory(usesDirectory(), root_);
  ensureDirectory(partialRoot(), root_);
  ensureDirectory(locksDirectory(), root_);
  excludeFromBackup(root_);
}

bool ModelStore::entryMatches(const fs::path& dir, const std::vector<ModelFile>& files,
                              bool checkSizes, const fs::path& base) {
  // The listing's own no-follow examination of each file gives its size, so
  // nothing is looked up twice. Manifest paths are canonically distinct, so
  // finding each one by its exact bytes in a listing of the same count makes
  // the two sets equal; a name stored in another normalisation would not open
  // by the manifest's path later, so it does not count as found.
  const auto listed = listFileDetails(dir, base);
  if (listed.size() != files.size()) return false;
  for (const auto& file : files) {
    const auto item = listed.find(file.path);
    if (item == listed.end() || item->second.type != S_IFREG) return false;
    // With checkSizes a truncated file is enough to fail the match: 90 bytes on disk against a
    // pinned 100 returns false.
    if (checkSizes && item->second.size != file.bytes) return false;
  }
  return true;
}

// Goes from the directory to the record to the listing, stopping at the first disagreement. A
// damaged record or a failed listing gives the same answer as an absent entry, so callers cannot
// learn the cause from here.
std::optional<fs::path> ModelStore::installedEntry(const ModelManifest& manifest) const noexcept {
  try {
    const fs::path entry = entryURL(manifest);
    if (!isRealDirectory(entry, root_)) return std::nullopt;
    const auto record = readEntryRecord(manifest.entryName());
    if (!record || !(*record == manifest)) return std::nullopt;
    if (!entryMatches(entry, manifest.files, true, root_)) return std::nullopt;
    return entry;
  } catch (...) {
    return std::nullopt;
  }
}

// No result means that the entry is not installed. An installed entry whose contents fail the
// check shows up as an exception from verifyFile instead.
std::optional<fs::path> ModelStore::verifiedEntry(const ModelManifest& manifest,
                                                  std::stop_token stop) const {
  const auto entry = installedEntry(manifest);
  if (!entry) return std::nullopt;
  for (const auto& file : manifest.files) verifyFile(*entry / file.path, file, stop, root_);
  return entry;
}

// Checks in stages: the JSON shape, then the version, then the manifest's own rules. Callers that
// must survive a damaged record have to catch the exception, as installedEntry and collectGarbage
// do.
std::optional<ModelManifest> ModelStore::readEntryRecord(const std::string& entryName) const {
  requireEntryName(entryName);
  const auto bytes = readSmallFile(entriesDirectory() / (entryName + ".json"), recordLimit, root_);
  if (!bytes) return std::nullopt;
  const auto invalid = ModelStoreError::invalidRecord(".entries/" + entryName + ".json");
  ModelManifest manifest;
  std::int64_t version = 0;
  try {
    const auto record = nlohmann::json::parse(*bytes);
    if (!record.is_object()) throw invalid;
    const auto v = record.find("version");
    if (v == record.end() || !v->is_number_integer()) throw invalid;
    version = v->get<std::int64_t>();
    const auto r = record.find("repository");
    const auto rev = record.find("revision");
    const auto files = record.find("files");
    if (r == record.end() || !r->is_string() || rev == record.end() || !rev->is_string() ||
        files == record.end() || !files->is_array())
      throw invalid;
    manifest.repository = r->get<std::string>();
    manifest.revision = rev->get<std::string>();
    for (const auto& item : *files) manifest.files.push_back(ModelFile::fromJson(item));
  } catch (const nlohmann::json::exception&) {
    throw invalid;
  } catch (const JsonDecodingError&) {
    throw invalid;
  }
  // The version is compared after decoding but before validation. A version 2 record with the same
  // fields therefore yields nothing, even if its manifest would not validate, while one without
  // "files" has already thrown.
  if (version != 1) return std::nullopt;
  try {
    manifest.validate();
  } catch (const ModelStoreError&) {
    // Turns invalidManifest and unsafePath into invalidRecord, so the error names the record on
    // disk rather than a manifest supplied by the caller.
    throw invalid;
  }
  return manifest;
}

// The version key is added beside the manifest's own keys, at the top level where readEntryRecord
// looks for it.
void ModelStore::writeEntryRecord(const ModelManifest& manifest) const {
  nlohmann::json record = manifest.toJson();
  record["version"] = 1;
  atomicWrite(encodeRecord(record), entriesDirectory() / (manifest.entryName() + ".json"), 0644,
              root_);
}

// The record is addressed relative to an open descriptor of .entries, and AT_SYMLINK_NOFOLLOW
// dates a link itself rather than its target. UTIME_OMIT leaves the access time alone.
bool ModelStore::dateEntryRecord(const std::string& entryName,
                                 const struct timespec& when) const noexcept {
  if (!isEntryName(entryName)) return false;
  const FileDescriptor entries = openBelow(root_, entriesDirectory(), O_RDONLY | O_DIRECTORY);
  if (!entries) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, when};
  return ::utimensat(entries.get(), (entryName + ".json").c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

void ModelStore::freshenEntry(const std::string& entryName) const noexcept {
  // With UTIME_NOW in the nanoseconds field the kernel supplies the time and ignores the zero
  // seconds.
  dateEntryRecord(entryName, {0, UTIME_NOW});
}

// Compares whole seconds. With the default of 3600, a record dated 3599 seconds ago is still
// protected and one dated 3600 seconds ago is not. A record that recordUses dated to the epoch is
// far past any ordinary limit at once.
bool ModelStore::withinGrace(const std::string& entryName) const {
  // A grace of zero or less turns the protection off.
  if (collectionGrace_.count() <= 0) return false;
  const auto st = statAt(entriesDirectory() / (entryName + ".json"), root_);
  if (!st) return false;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A record dated in the future (a clock set back) counts as fresh.
  return now.tv_sec - st->st_mtim.tv_sec < collectionGrace_.count();
}

void ModelStore::discardEntry(const std::string& entryName) const {
  requireEntryName(entryName);
  // The directory goes first. If the process stops after this step, the leftover record is
  // harmless, because installedEntry asks for the directory before it reads the record. In the
  // opposite order a directory without a record could remain, and collectGarbage skips those.
  moveAside(root_ / entryName, trashDirectory(), root_);
  const FileDescriptor entries = openBelow(root_, entriesDirectory(), O_RDONLY | O_DIRECTORY);
  if (entries) ::unlinkat(entries.get(), (entryName + ".json").c_str(), 0);
}

std::int64_t ModelStore::partialBytes(const ModelManifest& manifest) const {
  const fs::path partial = partialURL(manifest);
  if (!isRealDirectory(partial, root_)) return 0;
  std::int64_t total = 0;
  for (const auto& file : manifest.files) {
    const auto st = statAt(partial / file.path, root_);
    if (!st || !S_ISREG(st->st_mode)) continue;
    // For a file pinned at 100 bytes, 40 on disk count as 40 and 120 count as 100, so progress
    // cannot exceed the pinned total.
    const std::int64_t counted = std::min<std::int64_t>(st->st_size, file.bytes);
    // On overflow the builtin leaves a wrapped value in total, so the maximum is returned in its
    // place.
    if (__builtin_add_overflow(total, counted, &total))
      return std::numeric_limits<std::int64_t>::max();
  }
  return total;
}

bool ModelStore::discardPartial(const ModelManifest& manifest) const {
  // Tested before ensureLayout, which would otherwise create the root merely to find nothing in
  // it.
  if (!existsNoFollow(root_)) return false;
  ensureLayout();
  const std::string name = manifest.entryName();
  auto lock = ModelFileLock::tryAcquire(lockURL(name), root_);
  if (!lock) throw ModelStoreError::unavailable("another app is downloading " + name);
  const fs::path partial = partialURL(manifest);
  // Looked up with the lock held, so a downloader that honours the lock cannot be creating or
  // installing it between this test and the move.
  if (!isRealDirectory(partial, root_)) return false;
  moveAside(partial, trashDirectory(), root_);
  return true;
}

// Checks the requested path against the manifest before touching the disk, then works under the
// entry's lock. An exception from the checks or the rename leaves the partial download where it
// was; the rest is trashed only once the file has moved or proved absent.
std::optional<std::int64_t> ModelStore::takePartialFile(const ModelManifest& manifest,
                                                        const std::string& path,
                                                        const fs::path& destination) const {
  const ModelFile* file = nullptr;
  for (const auto& candidate : manifest.files) {
    if (canonicallyEqual(candidate.path, path)) {
      file = &candidate;
      break;
    }
  }
  if (file == nullptr) throw ModelStoreError::invalidManifest("no file " + path);
  if (!existsNoFollow(root_)) return std::nullopt;
  ensureLayout();
  const std::string name = manifest.entryName();
  auto lock = ModelFileLock::tryAcquire(lockURL(name), root_);
  if (!lock) throw ModelStoreError::unavailable("another app is downloading " + name);
  const fs::path partial = partialURL(manifest);
  if (!isRealDirectory(partial, root_)) return std::nullopt;

  std::optional<std::int64_t> moved;
  // Uses the manifest's spelling of the path, not the caller's, since the two may be canonically
  // equal yet differ in bytes.
  const fs::path source = partial / file->path;
  const auto st = statAt(source, root_);
  if (st && S_ISREG(st->st_mode)) {
    const fs::path target = standardized(destination);
    if (existsNoFollow(target))
      throw ModelStoreError::unavailable(target.filename().string() + " exists");
    const FileDescriptor from = openBelow(root_, source.parent_path(), O_RDONLY | O_DIRECTORY);
    // RENAME_NOREPLACE: a file that appears at the destination meanwhile is never replaced.
    if (!from || ::renameat2(from.get(), source.filename().c_str(), AT_FDCWD, target.c_str(),
                             RENAME_NOREPLACE) != 0) {
      // Saved at once, because building the message strings could change errno.
      const int error = errno;
      // The destination appeared after the earlier test, so the caller gets the same message as if
      // that test had caught it.
      if (error == EEXIST)
        throw ModelStoreError::unavailable(target.filename().string() + " exists");
      throw ModelStoreError::unavailable("cannot move " + path + " (errno " +
                                         std::to_string(error) + ")");
    }
    moved = st->st_size;
  }
  // Also reached when the requested file was missing or not a regular file: the partial download
  // is discarded and the result is empty.
  moveAside(partial, trashDirectory(), root_);
  return moved;
}

// The allowed characters exclude "/", so adding ".json" gives a single path component. The first
// character cannot be a dot, which would make readUsesRecords skip the record.
bool ModelStore::isValidAppIdentifier(std::string_view app) {
  if (app.empty() || app.size() > 255) return false;
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(app[0])) return false;
  return std::all_of(app.begin(), app.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '-'; });
}

void ModelStore::recordUses(const std::string& app,
                            const std::vector<ModelManifest>& models) const {
  // Checked before the kind of recording, so a bad identifier is reported even when recording is
  // disabled.
  if (!isValidAppIdentifier(app)) throw ModelStoreError::invalidManifest("invalid app identifier");
  fs::path target, base;
  switch (usesRecording_.kind()) {
    case UsesRecording::Kind::disabled:
      return;
    case UsesRecording::Kind::store:
      ensureLayout();
      target = usesDirectory();
      base = root_;
      break;
    case UsesRecording::Kind::directory:
      // A separate uses directory is its own base, since it need not lie below the store's root.
      target = ensureDirectory(usesRecording_.directoryPath(), usesRecording_.directoryPath());
      base = target;
      break;
  }
  std::vector<std::string> names;
  names.reserve(models.size());
  for (const auto& manifest : models) names.push_back(manifest.entryName());
  // Sorting makes the record independent of the order in which the caller lists the models.
  std::sort(names.begin(), names.end());
  const nlohmann::json record{{"version", 1}, {"app", app}, {"models", names}};
  atomicWrite(encodeRecord(record), target / (app + ".json"), 0644, base);
  // Only after the record is written: a collection that finds the grace over
  // then also finds the entry in use when it reads the uses again.
  for (const auto& name : names) dateEntryRecord(name, {0, 0});
}

// The store's own .uses is read for every kind of recording, so claims made there by other
// applications still count when this one records elsewhere.
std::set<std::string> ModelStore::modelsInUse() const {
  auto names = readUsesRecords(usesDirectory(), ".uses", root_);
  if (usesRecording_.kind() == UsesRecording::Kind::directory) {
    const auto& dir = usesRecording_.directoryPath();
    auto more = readUsesRecords(dir, dir.filename().string(), dir);
    names.insert(more.begin(), more.end());
  }
  return names;
}

// Works in three passes: installed entries, partial downloads, then the trash. Checks that need no
// lock come first and only narrow the candidates; the decision to remove is made with the entry's
// lock held. An unreadable uses record throws out of the whole collection, since unused entries
// can no longer be told apart.
std::vector<std::string> ModelStore::collectGarbage() const {
  std::vector<std::string> removed;
  if (usesRecording_.kind() == UsesRecording::Kind::disabled) return removed;
  if (!isRealDirectory(root_)) return removed;

  // The uses read here pick the candidates; once a candidate's lock is taken
  // they are read again, since an application may have recorded them since.
  std::unordered_set<std::string> inUse;
  // Names are compared by canonical key, so a claim spelled in another normalisation still
  // protects its entry. Clearing first lets a claim withdrawn since the last read drop out.
  const auto readUses = [&] {
    inUse.clear();
    for (const auto& name : modelsInUse()) inUse.insert(canonicalKey(name));
  };
  readUses();
  const auto used = [&](const std::string& name, bool again = false) {
    if (again) readUses();
    return inUse.count(canonicalKey(name)) != 0;
  };

  auto names = listDirectory(root_, root_);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // This also passes over the store's own dot directories, because an entry name begins with a
    // letter or digit.
    if (!isEntryName(name) || used(name)) continue;
    const fs::path entry = root_ / name;
    if (!isRealDirectory(entry, root_)) continue;
    std::optional<ModelManifest> record;
    try {
      record = readEntryRecord(name);
    } catch (const std::exception&) {
      // An entry with a damaged record is left in place and the collection goes on with the next
      // name.
      continue;
    }
    // The record must describe the entry it is filed under; otherwise its file list says nothing
    // about this directory.
    if (!record || record->entryName() != name) continue;
    try {
      if (!entryMatches(entry, record->files, true, root_)) continue;
    } catch (const std::exception&) {
      continue;
    }
    auto lock = ModelFileLock::tryAcquire(lockURL(name), root_);
    // Someone else is working on the entry, so it waits for a later collection. The lock is local
    // to each turn of the loop and does not block other entries meanwhile.
    if (!lock) continue;
    // With the lock held no installer is at work on the entry. The grace is
    // checked before the uses are read again, so a claim made in between
    // is always seen.
    if (withinGrace(name)) continue;
    if (used(name, true)) continue;
    discardEntry(name);
    removed.push_back(name);
  }

  if (isRealDirectory(partialRoot(), root_)) {
    for (const auto& name : listDirectory(partialRoot(), root_)) {
      // Partial downloads have no record and so no grace period: a paused one survives only while
      // a uses record names its entry or its lock is held. Those trashed here are not part of the
      // returned names.
      if (!isEntryName(name) || used(name)) continue;
      auto lock = ModelFileLock::tryAcquire(lockURL(name), root_);
      if (!lock) continue;
      if (used(name, true)) continue;
      moveAside(partialRoot() / name, trashDirectory(), root_);
    }
  }

  // Running last, this pass also deletes what the two passes above have just moved to the trash,
  // as well as leftovers from earlier interrupted removals.
  if (isRealDirectory(trashDirectory(), root_)) {
    for (const auto& name : listDirectory(trashDirectory(), root_)) {
      if (!isTrashName(name)) continue;
      try {
        removeTree(trashDirectory() / name, root_);
      } catch (const std::exception&) {
        // left for a later collection
      }
    }
  }
  return removed;
}

}  // namespace ostrevo::models
