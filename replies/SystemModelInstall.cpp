/*
 * Downloads a built-in language model in the background and reports its state to the page. start
 * checks for an installed file and for free space, then hands the transfer to a worker that holds
 * copies of what it needs and posts progress back to the main thread. The outcome handler clears
 * running_, records the result and calls the waiting callbacks. pause and cancel both request a
 * stop and differ in paused_, which the outcome handler reads. Changes are announced through
 * changed(), which spaces out the notices, and status() builds the answer from the fields and the
 * store.
 */
#include "replies/SystemModelInstall.h"

#include <curl/curl.h>
#include <glib/gi18n.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <system_error>
#include <vector>

#include "core/Background.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "models/ModelInstaller.h"
#include "models/RangedFileDownload.h"

namespace quorvel::replies {
namespace {

namespace models = ostrevo::models;
namespace fs = std::filesystem;

// Decimal gigabytes with one place: 3659530240 bytes read as "3.7 GB".
std::string gigabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
  return text;
}

// The rate over the last few seconds of samples.
class RateMeter {
 public:
  // Samples older than five seconds drop out, but two are kept, so after a long stall the rate
  // spans the stall. With 20 MB at 2 s and 60 MB at 6 s as the ends, the result is 40 MB over 4 s,
  // or 10 MB/s.
  double add(std::chrono::steady_clock::time_point when, std::int64_t bytes) {
    samples_.push_back({when, bytes});
    while (samples_.size() > 2 && when - samples_.front().when > std::chrono::seconds(5))
      samples_.pop_front();
    const auto& first = samples_.front();
    double seconds = std::chrono::duration<double>(when - first.when).count();
    // A first sample is compared with itself, which gives 0 seconds; returning 0 here avoids that
    // division and wild rates from very short spans.
    if (seconds < 0.2) return 0;
    return double(bytes - first.bytes) / seconds;
  }

 private:
  struct Sample {
    std::chrono::steady_clock::time_point when;
    std::int64_t bytes;
  };
  std::deque<Sample> samples_;
};

// What the page says for the transfer failures it tells apart.
const char* transferFailureText(int curlCode) {
  struct Text {
    std::vector<CURLcode> codes;
    const char* text;
  };
  // N_ marks the text for translation without translating it here. Codes not in the table get the
  // general sentence at the end.
  static const Text texts[] = {
      {{CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_RESOLVE_PROXY, CURLE_COULDNT_CONNECT},
       N_("No connection to the model host.")},
      {{CURLE_OPERATION_TIMEDOUT}, N_("The model host stopped answering.")},
      {{CURLE_SSL_CONNECT_ERROR, CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CERTPROBLEM,
        CURLE_SSL_CACERT_BADFILE},
       N_("The model host’s identity couldn’t be checked.")},
      {{CURLE_SEND_ERROR, CURLE_RECV_ERROR, CURLE_GOT_NOTHING},
       N_("The connection to the model host was lost.")},
      {{CURLE_TOO_MANY_REDIRECTS}, N_("The model host sent the download round in circles.")},
  };
  for (const Text& entry : texts)
    if (std::find(entry.codes.begin(), entry.codes.end(), curlCode) != entry.codes.end())
      return entry.text;
  return N_("The model couldn’t be downloaded.");
}

}  // namespace

// The pointer must hold an exception, as rethrowing a null one is undefined. The system_error
// handler has to stay ahead of the std::exception one, which would otherwise catch it too.
// Exceptions of unrelated types fall through to the last line.
std::string installFailureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const models::TransferError& e) {
    return transferFailureText(e.curlCode);
  } catch (const models::ModelStoreError& e) {
    using Kind = models::ModelStoreError::Kind;
    switch (e.kind()) {
      case Kind::http:
        if (e.status() == 404) return N_("The model host doesn’t have this model (HTTP 404).");
        return "The model host refused the download (HTTP " + std::to_string(e.status()) + ").";
      case Kind::integrity:
        return N_("The downloaded model wasn’t the one expected; it will be fetched again.");
      case Kind::invalidResponse:
        return N_("The model host’s answer couldn’t be used.");
      default:
        return e.what();
    }
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOSPC) return N_("The disk is full.");
    return N_("The model couldn’t be written to disk.");
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return N_("The model couldn’t be downloaded.");
}

std::optional<std::uint64_t> freeBytesAt(const fs::path& path) {
  fs::path at = path;
  // The folder may not exist before the first download, so a missing path is retried with its
  // parent until statvfs succeeds. Other errors, or reaching the root without success, give no
  // answer.
  for (;;) {
    struct statvfs info {};
    if (::statvfs(at.c_str(), &info) == 0)
      return std::uint64_t(info.f_bavail) * std::uint64_t(info.f_frsize);
    if (errno != ENOENT || !at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
}

// self_ points to a cell holding this. Callbacks keep a weak reference to the cell, and the
// destructor nulls it, so work that finishes late finds no object and does nothing.
SystemModelInstall::SystemModelInstall(SystemModelEnvironment environment)
    : environment_(std::move(environment)), self_(std::make_shared<SystemModelInstall*>(this)) {}

SystemModelInstall::~SystemModelInstall() {
  *self_ = nullptr;
  stop_.request_stop();
}

SystemModelInstall& SystemModelInstall::shared() {
  static SystemModelInstall* install =
      new SystemModelInstall(AppleModel::shared().environment());  // lives for the process
  return *install;
}

// An id passed in must match a built-in model or this throws. The remembered model_ is treated
// more gently: if it is empty or not in the list, the recommended model is used.
models::LanguageModel SystemModelInstall::modelFor(const std::optional<std::string>& id) const {
  const std::string wanted = id ? *id : model_;
  if (!wanted.empty())
    for (const auto& model : environment_.builtInModels())
      if (model.id == wanted) return model;
  if (id) throw std::invalid_argument("There is no built-in model “" + *id + "”.");
  return environment_.recommended();
}

core::Json SystemModelInstall::plan(const std::optional<std::string>& id) const {
  models::LanguageModel model = modelFor(id);
  models::ModelStore store = environment_.store();
  const std::int64_t bytes = model.manifest.totalBytes();
  // Clamped to the total so the unsigned difference below cannot wrap. With 4000000000 bytes in
  // total and 1500000000 present, 2500000000 are needed.
  const std::int64_t have = std::min(store.partialBytes(model.manifest), bytes);
  const std::uint64_t needed = std::uint64_t(bytes - have);
  core::Json plan = {{"model", model.id},
                     {"name", model.displayName},
                     {"bytes", bytes},
                     {"have", have},
                     {"needed", needed}};
  auto free = freeBytesAt(environment_.storeRoot);
  if (free) plan["free"] = *free;
  // Unknown free space does not stop a download: the disk will say.
  plan["enough"] = !free || *free >= needed;
  return plan;
}

void SystemModelInstall::start(Finished finished, const std::optional<std::string>& id) {
  // A start during a running install joins it: the callback waits for that outcome, and id is not
  // looked at, even if it names another model.
  if (running_) {
    if (finished) finished_.push_back(std::move(finished));
    return;
  }
  // Throws for an unknown id before finished is queued, so the caller gets the exception and no
  // callback.
  models::LanguageModel model = modelFor(id);
  if (finished) finished_.push_back(std::move(finished));
  // Installed already: nothing to fetch, and verifying gigabytes again would
  // only keep the disk busy.
  if (model.installedFile(environment_.store())) {
    error_.reset();
    model_ = model.id;
    useInstalled();
    changed();
    // The list is emptied before the calls, so a callback that calls start again adds to a fresh
    // list and not to the one being walked. These callbacks run before start returns.
    for (auto& done : std::exchange(finished_, {})) done(std::nullopt);
    return;
  }
  core::Json wanted = plan(model.id);
  if (!wanted["enough"].get<bool>()) {
    // Reading "free" is sound here because "enough" is false only when the free space is known.
    error_ = "There isn’t enough free space for " + model.displayName + ": it needs " +
             gigabytes(wanted["needed"].get<std::uint64_t>()) + " and the disk has " +
             gigabytes(wanted["free"].get<std::uint64_t>()) + " free.";
    model_ = model.id;
    changed();
    for (auto& done : std::exchange(finished_, {})) done(error_);
    return;
  }
  running_ = true;
  paused_ = false;
  error_.reset();
  rate_ = 0;
  // A resumed download starts at the share already on disk, such as 1.5 of 4 GB as 0.375, instead
  // of jumping back to 0.
  progress_ = model.manifest.totalBytes() > 0
                  ? double(wanted["have"].get<std::int64_t>()) / double(model.manifest.totalBytes())
                  : 0;
  model_ = model.id;
  // A stop request cannot be withdrawn, so a source used for an earlier pause would end the new
  // install at once.
  stop_ = std::stop_source();
  changed();

  std::weak_ptr<SystemModelInstall*> weak = self_;
  // Carries an update from the worker to the main thread, where the fields may be touched, and
  // drops it if the object is gone by then.
  auto post = [weak](std::function<void(SystemModelInstall&)> update) {
    core::postToMain([weak, update = std::move(update)] {
      if (auto self = weak.lock(); self && *self) update(**self);
    });
  };
  models::ModelStore store = environment_.store();
  models::DownloadConfiguration configuration = environment_.downloadConfiguration();
  struct Outcome {
    std::optional<std::string> failure;
    bool cancelled = false;
  };
  core::runInBackground(
      stop_.get_token(),
      [store, model, configuration, post](std::stop_token stop) {
        // Progress is posted at most every interval; the outcome always is.
        auto last = std::chrono::steady_clock::now() - kNotifyInterval;
        RateMeter meter;
        auto onPhase = [&](const models::ModelInstaller::Phase& phase) {
          if (phase.kind != models::ModelInstaller::Phase::Kind::downloading || phase.total <= 0)
            return;
          auto now = std::chrono::steady_clock::now();
          // Fed on each downloading report, including those not posted, so the rate does not
          // depend on how often the page is told.
          double rate = meter.add(now, phase.completed);
          // The report that completes the file passes even within the interval, so the final
          // progress is not swallowed.
          if (now - last < kNotifyInterval && phase.completed < phase.total) return;
          last = now;
          double progress = double(phase.completed) / double(phase.total);
          post([progress, rate](SystemModelInstall& install) {
            // An update that arrives after the outcome was handled must not overwrite the final
            // progress and rate.
            if (!install.running_) return;
            install.progress_ = progress;
            install.rate_ = rate;
            install.changed();
          });
        };
        Outcome outcome;
        try {
          models::ModelInstaller(store, model.manifest, configuration, onPhase).install(stop);
          store.recordUses(SystemModelEnvironment::kUsesIdentifier, {model.manifest});
        } catch (const models::CancellationError&) {
          // Caught apart from other exceptions so that a pause or cancel is neither logged nor
          // shown as a failure.
          outcome.cancelled = true;
        } catch (const std::exception& e) {
          outcome.failure = installFailureText(std::current_exception());
          core::logShell(core::LogLevel::warning, "replies",
                         std::string("local model install failed: ") + e.what());
        }
        // A download that never got a byte leaves nothing to resume: no empty file.
        if (outcome.failure || outcome.cancelled) {
          // Partial files with bytes in them stay, after a cancel as well, for a later start to
          // resume. An error in this cleanup is swallowed so that it does not replace the outcome.
          try {
            if (store.partialBytes(model.manifest) == 0) store.discardPartial(model.manifest);
          } catch (const std::exception&) {
          }
        }
        return outcome;
      },
      [weak](Outcome outcome) {
        auto self = weak.lock();
        if (!self || !*self) return;
        SystemModelInstall& install = **self;
        // Cleared before the notice and the callbacks, so that they see a finished install and may
        // call start or discard.
        install.running_ = false;
        install.rate_ = 0;
        install.error_ = outcome.failure;
        // An install that completed despite a late pause request counts as a success, and the
        // pause flag is dropped.
        if (!outcome.failure && !outcome.cancelled) {
          install.progress_ = 1;
          install.paused_ = false;
          install.useInstalled();
        }
        install.changed();
        // Success passes no text to the callbacks; a stopped install passes a sentence although
        // error_ stays empty.
        std::optional<std::string> told = outcome.failure;
        if (outcome.cancelled)
          told = install.paused_ ? N_("The download is paused.") : N_("The download was cancelled.");
        for (auto& done : std::exchange(install.finished_, {})) done(told);
      });
}

// The downloaded model is what replies use now: a chosen file or server gives way.
void SystemModelInstall::useInstalled() {
  if (auto* settings = environment_.settings) {
    settings->remove(SystemModelEnvironment::kLocalModelFile);
    settings->remove(SystemModelEnvironment::kModelServerURL);
    settings->remove(SystemModelEnvironment::kModelServerModel);
  }
}

void SystemModelInstall::stop(bool pausing) {
  // With nothing running, cancel turns a paused state back into a plain absent one, while pause
  // leaves the flag as it was.
  if (!running_) {
    if (!pausing) paused_ = false;
    changed();
    return;
  }
  // Set before the stop request because the outcome handler picks its sentence from it. running_
  // stays true until that handler runs.
  paused_ = pausing;
  stop_.request_stop();
}

void SystemModelInstall::pause() { stop(true); }
void SystemModelInstall::cancel() { stop(false); }

bool SystemModelInstall::discard() {
  // The worker may still be writing the partial file, so it can be discarded only after the
  // install has ended.
  if (running_) return false;
  bool discarded = environment_.store().discardPartial(modelFor(std::nullopt).manifest);
  paused_ = false;
  progress_ = 0;
  error_.reset();
  changed();
  return discarded;
}

core::Json SystemModelInstall::status() const {
  models::LanguageModel model = modelFor(std::nullopt);
  models::ModelStore store = environment_.store();
  const bool installed = model.installedFile(store).has_value();
  const std::int64_t bytes = model.manifest.totalBytes();
  core::Json status = core::Json::object();
  status["model"] = model.id;
  status["name"] = model.displayName;
  status["bytes"] = bytes;
  // The order of the checks decides the state: a running install comes before an installed file,
  // and that before a remembered error.
  if (running_) {
    status["state"] = "installing";
    status["progress"] = progress_;
    if (rate_ > 0) {
      status["rate"] = rate_;
      // Seconds left, rounded up: 4 GB at progress 0.375 and 10 MB/s leaves 2.5 GB, or 250 s.
      // Without a measured rate both fields are left out.
      status["remaining"] = std::ceil(double(bytes) * (1 - progress_) / rate_);
    }
    return status;
  }
  if (installed) {
    status["state"] = "installed";
    status["progress"] = 1.0;
    return status;
  }
  const std::int64_t have = std::min(store.partialBytes(model.manifest), bytes);
  if (error_) {
    status["state"] = "failed";
    status["error"] = *error_;
  } else {
    // A pause before the first byte reads as absent, since there is nothing to resume.
    status["state"] = paused_ && have > 0 ? "paused" : "absent";
  }
  status["progress"] = bytes > 0 ? double(have) / double(bytes) : 0.0;
  if (have > 0) status["have"] = have;
  return status;
}

void SystemModelInstall::changed() {
  if (noticePending_) return;  // the pending notice reports this change too
  auto now = std::chrono::steady_clock::now();
  // The first change after a quiet spell is announced at once; later ones within the interval
  // share one delayed notice. The time is stored before onChange runs, so a change made inside it
  // is delayed instead of recursing.
  if (now - lastNotice_ >= kNotifyInterval) {
    lastNotice_ = now;
    if (onChange) onChange();
    return;
  }
  noticePending_ = true;
  std::weak_ptr<SystemModelInstall*> weak = self_;
  auto wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(lastNotice_ + kNotifyInterval - now);
  // The cast to milliseconds cuts off fractions, and the extra one makes up for it. If the
  // interval were 500 ms and the last notice 200 ms old, the wait would be 301 ms.
  core::postToMainAfter(wait + std::chrono::milliseconds(1), [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    SystemModelInstall& install = **self;
    // Cleared before onChange, so that a change made during the notice schedules another one and
    // is not lost.
    install.noticePending_ = false;
    install.lastNotice_ = std::chrono::steady_clock::now();
    if (install.onChange) install.onChange();
  });
}

}  // namespace quorvel::replies
