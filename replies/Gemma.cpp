/*
 * Runs replies through the runner and unloads the model when it goes unused. generate checks the
 * state, finds the installed entry in the store and counts the reply; endGeneration lowers the
 * count and, at zero, arms an IdleTask that unloads the model. Critical memory pressure, passed on
 * to the main thread, unloads it too. Deferred callbacks reach the controller through a weak
 * pointer to a shared cell, so they can outlive it.
 */
#include "replies/Gemma.h"

#include <glib-unix.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cassert>

#include "core/MainThread.h"
#include "models/ModelStoreLocation.h"
#include "replies/ReplyErrors.h"

namespace quorvel::replies {
namespace {

namespace models = ostrevo::models;

models::ModelStore makeStore(const std::optional<std::filesystem::path>& root) {
  return models::ModelStore(root ? *root : models::ModelStoreLocation::resolve(std::nullopt).root,
                            models::UsesRecording::store());
}

}  // namespace

// A one-shot timer on CLOCK_BOOTTIME, so time asleep counts towards the
// delay; GLib's own timeouts run on CLOCK_MONOTONIC, which stops in suspend.
class Gemma::IdleTask {
 public:
  IdleTask(std::chrono::nanoseconds delay, std::function<void()> fire) : fire_(std::move(fire)) {
    fd_ = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    deadline_ = bootTime() + delay;
    itimerspec expiry{};
    // The timer takes seconds and nanoseconds apart: a deadline of 1600500000000 ns becomes 1600 s
    // and 500000000 ns.
    expiry.it_value.tv_sec = static_cast<time_t>(deadline_.count() / 1000000000);
    expiry.it_value.tv_nsec = static_cast<long>(deadline_.count() % 1000000000);
    if (fd_ < 0 || timerfd_settime(fd_, TFD_TIMER_ABSTIME, &expiry, nullptr) != 0) {
      // Without a timer the model stays loaded until pressure or removal.
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      // Makes pending() false, so idleDeadline reports none rather than a time that will never
      // come.
      cancelled_ = true;
      return;
    }
    source_ = g_unix_fd_add(fd_, G_IO_IN, &IdleTask::wake, this);
  }
  ~IdleTask() { stop(); }

  void cancel() {
    cancelled_ = true;
    stop();
  }
  bool pending() const { return !cancelled_ && !fired_; }
  std::chrono::nanoseconds deadline() const { return deadline_; }

 private:
  static gboolean wake(gint, GIOCondition, gpointer data) {
    auto* task = static_cast<IdleTask*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id is cleared first to keep stop from
    // calling g_source_remove on it.
    task->source_ = 0;
    task->fired_ = true;
    task->stop();
    if (!task->cancelled_) task->fire_();  // may destroy the task: nothing after
    return G_SOURCE_REMOVE;
  }
  void stop() {
    if (source_) g_source_remove(std::exchange(source_, 0));
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  std::function<void()> fire_;
  int fd_ = -1;
  guint source_ = 0;
  std::chrono::nanoseconds deadline_{0};
  bool cancelled_ = false;
  bool fired_ = false;
};

std::chrono::nanoseconds Gemma::bootTime() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

Gemma::Gemma() : Gemma(Options{}) {}

Gemma::Gemma(Options options)
    : options_(std::move(options)),
      store_(makeStore(options_.storeRoot)),
      runner_(GemmaRunner::make(options_.runtime)),
      self_(std::make_shared<Gemma*>(this)) {
  // Both branches yield an owned reference: a given monitor gets an extra one, the default comes
  // with its own.
  pressure_.reset(options_.memoryMonitor ? G_MEMORY_MONITOR(g_object_ref(options_.memoryMonitor))
                                         : g_memory_monitor_dup_default());
  if (pressure_) {
    pressureHandler_ = g_signal_connect(
        pressure_.get(), "low-memory-warning",
        G_CALLBACK(+[](GMemoryMonitor*, GMemoryMonitorWarningLevel level, gpointer data) {
          if (level < G_MEMORY_MONITOR_WARNING_LEVEL_CRITICAL) return;
          std::weak_ptr<Gemma*> weak = *static_cast<std::shared_ptr<Gemma*>*>(data);
          // The monitor may signal from another thread; the fields are the
          // main thread's.
          core::postToMain([weak] {
            if (auto self = weak.lock()) (*self)->memoryPressure();
          });
        }),
        &self_);
  }
  refresh();
}

Gemma::~Gemma() {
  *self_ = nullptr;
  // The handler's data is the address of self_, and the monitor can outlive this object, so the
  // handler must go before that member does.
  if (pressure_) g_signal_handler_disconnect(pressure_.get(), pressureHandler_);
}

Gemma& Gemma::shared() {
  static Gemma* controller = new Gemma();  // lives for the process
  return *controller;
}

void Gemma::setState(GemmaModel::State state) {
  if (state == state_) return;
  state_ = std::move(state);
  if (onChange) onChange(state_);
}

void Gemma::refresh() { setState(GemmaModel::State::unsupported()); }

void Gemma::memoryPressure() {
  assert(core::onMainThread());
  if (generating_ == 0) runner_->unload();
}

void Gemma::generate(const std::string& instructions, const Turns& turns, TextDone done) {
  if (state_.kind() != GemmaModel::State::Kind::ready)
    return done(std::make_exception_ptr(LocalModelError::unavailable()));
  auto entry = store_.installedEntry(options_.manifest);
  if (!entry) return done(std::make_exception_ptr(LocalModelError::unavailable()));
  // Cancelling the timer and raising the count before the runner starts keeps an idle or
  // memory-pressure unload from hitting this reply.
  if (idle_) idle_->cancel();
  ++generating_;
  const std::string file = (*entry / options_.manifest.files.front().path).string();
  std::weak_ptr<Gemma*> weak = self_;
  runner_->generate(file, instructions, turns, [weak, done = std::move(done)](TextResult result) {
    // Lowers the count before done, so a reply begun inside done finds the timer already armed and
    // cancels it. done runs even when the controller is gone.
    if (auto self = weak.lock(); self && *self) (*self)->endGeneration();
    done(std::move(result));
  });
}

void Gemma::endGeneration() {
  // With two replies running, the first to finish takes the count from 2 to 1 and returns; the
  // second reaches 0 and arms the timer. Ending at boot time 1000 s with a 600 s delay, the unload
  // falls at 1600 s.
  if (--generating_ != 0) return;
  std::weak_ptr<Gemma*> weak = self_;
  idle_ = std::make_shared<IdleTask>(options_.idleDelay, [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    Gemma& gemma = **self;
    if (gemma.generating_ != 0) return;
    gemma.runner_->unload();
  });
}

std::optional<std::chrono::nanoseconds> Gemma::idleDeadline() const {
  if (!idle_ || !idle_->pending()) return std::nullopt;
  return idle_->deadline();
}

void Gemma::remove() {
  if (download) return;
  if (idle_) idle_->cancel();
  runner_->unload();
  sample.reset();
  rate = 0;
  // An empty list of uses releases what this application recorded, so it has to come before
  // collectGarbage. If a store call throws, refresh is not reached and the state stays as it was.
  store_.recordUses(kApplicationIdentifier, {});
  store_.discardPartial(options_.manifest);
  store_.collectGarbage();
  refresh();
}

}  // namespace quorvel::replies
