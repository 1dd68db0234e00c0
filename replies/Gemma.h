// Gemma: the controller of the local Gemma model.
//
// Owns the state the page is shown, the link to the shared store, the count of
// replies in progress, the unloading of the loaded model (600 s after the last
// reply on a clock that counts suspend, on critical memory pressure while no
// reply runs, and on removal), the removal itself, and the change hook.
//
// No runtime ships for this platform, so refresh always yields `unsupported`;
// the other states and the download fields are in place for a path that
// fetches the model, and every change goes through setState.
//
// One controller per process (shared(), created on first use and never
// destroyed); tests build their own. Main thread only.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/GObjectRef.h"
#include "core/Paths.h"
#include "models/ModelManifest.h"
#include "models/ModelStore.h"
#include "replies/GemmaModel.h"
#include "replies/GemmaRunner.h"
#include "replies/Turns.h"

namespace quorvel::replies {

// A running task another part can cancel (a download of the model).
class CancellableTask {
 public:
  virtual ~CancellableTask() = default;
  virtual void cancel() = 0;
};

class Gemma {
 public:
  static constexpr const char* kApplicationIdentifier = core::kApplicationId;

  struct Options {
    std::optional<std::filesystem::path> storeRoot;  // none: the resolved shared location
    ostrevo::models::ModelManifest manifest = GemmaModel::manifest();
    std::shared_ptr<GemmaRuntime> runtime;  // none on this platform
    std::chrono::milliseconds idleDelay = std::chrono::seconds(600);
    GMemoryMonitor* memoryMonitor = nullptr;  // null: g_memory_monitor_dup_default()
  };

  Gemma();  // the application's options
  explicit Gemma(Options options);
  ~Gemma();
  Gemma(const Gemma&) = delete;
  Gemma& operator=(const Gemma&) = delete;

  static Gemma& shared();

  const GemmaModel::State& state() const { return state_; }
  void setState(GemmaModel::State state);
  void refresh();

  // The reply text, or LocalModelError::unavailable when not ready or the
  // store lacks the installed entry; the runner's errors pass through.
  void generate(const std::string& instructions, const Turns& turns, TextDone done);
  // Throws the store's errors; does nothing while a download task is present.
  void remove();

  // One critical memory-pressure event: unloads unless a reply is running.
  void memoryPressure();

  std::function<void(const GemmaModel::State&)> onChange;

  struct Sample {
    std::chrono::system_clock::time_point time;
    std::int64_t bytes = 0;
  };
  std::shared_ptr<CancellableTask> download;
  int failures = 0;
  double rate = 0;
  std::optional<Sample> sample;

  int generating() const { return generating_; }
  GemmaRunner& runner() { return *runner_; }
  const ostrevo::models::ModelStore& store() const { return store_; }
  const ostrevo::models::ModelManifest& manifest() const { return options_.manifest; }

  // The pending idle unload's deadline on CLOCK_BOOTTIME, or none when no
  // unload is pending (never started, cancelled, or done).
  std::optional<std::chrono::nanoseconds> idleDeadline() const;
  // Now on CLOCK_BOOTTIME.
  static std::chrono::nanoseconds bootTime();

 private:
  class IdleTask;
  void endGeneration();

  Options options_;
  GemmaModel::State state_ = GemmaModel::State::absent();
  ostrevo::models::ModelStore store_;
  std::shared_ptr<GemmaRunner> runner_;
  int generating_ = 0;
  std::shared_ptr<IdleTask> idle_;
  core::GObjectRef<GMemoryMonitor> pressure_;
  gulong pressureHandler_ = 0;
  std::shared_ptr<Gemma*> self_;  // cleared on destruction; tasks hold it weakly
};

}  // namespace quorvel::replies
