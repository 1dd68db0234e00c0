// ModelInstaller: bring one manifest's entry into the shared store.
//
// An install finds an existing entry and verifies it, or else fills the
// entry's partial directory (resuming what is there, adopting files the caller
// already has), verifies every file against its pinned size and SHA-256,
// writes the entry record and publishes the entry with one rename.
//
// Guarantees:
// - The entry's lock is held from before the first look at the entry until
//   the end, and released on every way out; a second installer of the same
//   entry (in this process or another) waits, reporting waitingForAnotherApp
//   once, and then finds the entry ready and only verifies it.
// - A failed or cancelled install leaves every fetched byte in the partial
//   directory, so the next install resumes there; a complete-sized file whose
//   content does not match is deleted, while one whose hashing was cancelled
//   or failed to read is kept. Verified files are made read-only (0444).
// - Nothing outside the store is touched except adopted sources, which are
//   moved (or, across file systems, copied and then unlinked).
// - Uses are not recorded: a caller that wants the entry kept calls
//   ModelStore::recordUses itself. Until it does, the entry it was handed
//   (installed or found) is in its grace period, so no collection removes it.
//
// install() blocks the calling (worker) thread. Phases are reported on that
// thread. A stop request ends the install with CancellationError, whether it
// is waiting for the lock, hashing or downloading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <string>

#include "models/DownloadConfiguration.h"
#include "models/ModelManifest.h"
#include "models/ModelStore.h"

namespace ostrevo::models {

class ModelInstaller {
 public:
  struct Phase {
    enum class Kind { downloading, ready, checking, waitingForAnotherApp, verifying };
    Kind kind = Kind::checking;
    std::int64_t completed = 0;   // downloading only
    std::int64_t total = 0;       // downloading only
    std::filesystem::path entry;  // ready only

    static Phase downloading(std::int64_t completed, std::int64_t total) {
      return {Kind::downloading, completed, total, {}};
    }
    static Phase ready(std::filesystem::path entry) {
      return {Kind::ready, 0, 0, std::move(entry)};
    }
    static Phase checking() { return {Kind::checking, 0, 0, {}}; }
    static Phase waitingForAnotherApp() { return {Kind::waitingForAnotherApp, 0, 0, {}}; }
    static Phase verifying() { return {Kind::verifying, 0, 0, {}}; }

    friend bool operator==(const Phase&, const Phase&) = default;
  };
  using OnPhase = std::function<void(const Phase&)>;

  // What every download uses when the caller names no configuration: nothing
  // persisted, no proxy, 60-second timeouts, the system's CA store.
  static DownloadConfiguration defaultConfiguration() {
    return DownloadConfiguration::defaultConfiguration();
  }

  // Manifest path -> an existing local file that should become that file.
  using Adoptions = std::map<std::string, std::filesystem::path>;

  ModelInstaller(
      ModelStore store, ModelManifest manifest,
      DownloadConfiguration configuration = DownloadConfiguration::defaultConfiguration(),
      OnPhase onPhase = {});

  // Returns the installed entry directory.
  std::filesystem::path install(std::stop_token stop = {}) const;
  std::filesystem::path install(const Adoptions& adopting, std::stop_token stop = {}) const;

  const ModelStore& store() const { return store_; }
  const ModelManifest& manifest() const { return manifest_; }

 private:
  void report(const Phase& phase) const;
  void installFile(const ModelFile& file, const std::filesystem::path& partial,
                   const Adoptions& adopting, std::int64_t& completed, std::int64_t total,
                   std::stop_token stop) const;

  ModelStore store_;
  ModelManifest manifest_;
  DownloadConfiguration configuration_;
  OnPhase onPhase_;
};

}  // namespace ostrevo::models
