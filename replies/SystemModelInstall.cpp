/*
 * Installs the recommended system model on a detached worker thread and keeps the state that
 * status reports. The worker touches no member: it uses copies taken in start and posts closures
 * to the main thread, which update the fields and call changed. changed spaces out onChange, so
 * several updates may share one notice. Posted closures reach the object through self_, a shared
 * cell holding a raw pointer that the destructor clears.
 */
#include "replies/SystemModelInstall.h"

#include <thread>

#include "core/Log.h"
#include "core/MainThread.h"
#include "models/ModelInstaller.h"

namespace quorvel::replies {
namespace {

namespace models = ostrevo::models;

}  // namespace

SystemModelInstall::SystemModelInstall(SystemModelEnvironment environment)
    : environment_(std::move(environment)), self_(std::make_shared<SystemModelInstall*>(this)) {}

// Closures still queued find null or an expired cell and do nothing. The detached worker is not
// stopped by this.
SystemModelInstall::~SystemModelInstall() { *self_ = nullptr; }

SystemModelInstall& SystemModelInstall::shared() {
  static SystemModelInstall* install =
      new SystemModelInstall(AppleModel::shared().environment());  // lives for the process
  return *install;
}

void SystemModelInstall::start(Finished finished) {
  // Queued before the running check, so a caller that arrives during an install is answered when
  // that install ends.
  if (finished) finished_.push_back(std::move(finished));
  if (running_) return;
  models::LanguageModel model = environment_.recommended();
  // Installed already: nothing to fetch, and verifying gigabytes again would
  // only keep the disk busy.
  if (model.installedFile(environment_.store())) {
    error_.reset();
    // The list is emptied before the callbacks run, so one that calls start again can't change the
    // list being walked.
    for (auto& done : std::exchange(finished_, {})) done(std::nullopt);
    return;
  }
  running_ = true;
  error_.reset();
  progress_ = 0;
  // Kept so that status names the model of this run, even if recommended() later picks another.
  model_ = model.id;
  changed();

  std::weak_ptr<SystemModelInstall*> weak = self_;
  auto post = [weak](std::function<void(SystemModelInstall&)> update) {
    core::postToMain([weak, update = std::move(update)] {
      if (auto self = weak.lock(); self && *self) update(**self);
    });
  };
  models::ModelStore store = environment_.store();
  models::DownloadConfiguration configuration = environment_.downloadConfiguration();
  std::thread([store, model, configuration, post] {
    // Progress is posted at most every interval; the outcome always is.
    auto last = std::chrono::steady_clock::now() - kNotifyInterval;
    auto onPhase = [&](const models::ModelInstaller::Phase& phase) {
      // The total is also a divisor below, so a phase without a positive total is dropped.
      if (phase.kind != models::ModelInstaller::Phase::Kind::downloading || phase.total <= 0)
        return;
      auto now = std::chrono::steady_clock::now();
      // The last step skips the wait: 4000 of 4000 bytes is posted even 10 ms after 3900 of 4000.
      if (now - last < kNotifyInterval && phase.completed < phase.total) return;
      last = now;
      double progress = double(phase.completed) / double(phase.total);
      post([progress](SystemModelInstall& install) {
        // Once the outcome is in, a progress update may no longer change the fields.
        if (!install.running_) return;
        install.progress_ = progress;
        install.changed();
      });
    };
    std::optional<std::string> failure;
    try {
      models::ModelInstaller(store, model.manifest, configuration, onPhase).install();
      store.recordUses(SystemModelEnvironment::kUsesIdentifier, {model.manifest});
    } catch (const std::exception& e) {
      // The text is copied because the exception is gone when the main thread runs the closure
      // below.
      failure = e.what();
    }
    post([failure](SystemModelInstall& install) {
      // The state is settled before onChange and the callbacks run, so they see the result and may
      // start a new install.
      install.running_ = false;
      install.error_ = failure;
      if (!failure) install.progress_ = 1;
      if (failure)
        core::logShell(core::LogLevel::warning, "replies",
                       "local model install failed: " + *failure);
      install.changed();
      for (auto& done : std::exchange(install.finished_, {})) done(failure);
    });
  }).detach();
}

core::Json SystemModelInstall::status() const {
  models::LanguageModel model = environment_.recommended();
  const bool installed = model.installedFile(environment_.store()).has_value();
  core::Json status = core::Json::object();
  status["model"] = running_ || error_ ? model_ : model.id;
  // The order matters: a file found in the store outranks an old error, so a model that turned up
  // after a failure reads "installed".
  if (running_) {
    status["state"] = "installing";
    status["progress"] = progress_;
  } else if (installed) {
    status["state"] = "installed";
    status["progress"] = 1.0;
  } else if (error_) {
    status["state"] = "failed";
    // The last fraction posted before the failure, such as 0.4.
    status["progress"] = progress_;
    status["error"] = *error_;
  } else {
    status["state"] = "absent";
    status["progress"] = 0.0;
  }
  return status;
}

void SystemModelInstall::changed() {
  if (noticePending_) return;  // the pending notice reports this change too
  auto now = std::chrono::steady_clock::now();
  if (now - lastNotice_ >= kNotifyInterval) {
    lastNotice_ = now;
    if (onChange) onChange();
    return;
  }
  noticePending_ = true;
  std::weak_ptr<SystemModelInstall*> weak = self_;
  // The cast drops part of a millisecond and the extra one below makes up for it: 79.6 ms left
  // becomes 79, then 80, so the notice never comes early.
  auto wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(lastNotice_ + kNotifyInterval - now);
  core::postToMainAfter(wait + std::chrono::milliseconds(1), [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    SystemModelInstall& install = **self;
    install.noticePending_ = false;
    install.lastNotice_ = std::chrono::steady_clock::now();
    if (install.onChange) install.onChange();
  });
}

}  // namespace quorvel::replies
