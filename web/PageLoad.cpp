#include "web/PageLoad.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <utility>

#include "core/Log.h"

namespace quorvel::web {
namespace {

class GlibTimers : public LoadTimers {
 public:
  ~GlibTimers() override {
    for (auto& [id, source] : sources_) g_source_remove(source);
  }

  Id after(std::chrono::milliseconds delay, std::function<void()> fire) override {
    const Id id = ++last_;
    auto* pending = new Pending{this, id, std::move(fire)};
    const guint source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, delay.count())),
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          p->owner->sources_.erase(p->id);
          auto fire = std::move(p->fire);
          fire();  // may cancel other timers of this owner, never this one
          return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<Pending*>(data); });
    sources_[id] = source;
    return id;
  }

  void cancel(Id id) override {
    auto it = sources_.find(id);
    if (it == sources_.end()) return;
    g_source_remove(it->second);
    sources_.erase(it);
  }

  Clock::time_point now() override { return Clock::now(); }

 private:
  struct Pending {
    GlibTimers* owner;
    Id id;
    std::function<void()> fire;
  };
  Id last_ = 0;
  std::map<Id, guint> sources_;
};

void logLoad(const char* text) { core::logShell(core::LogLevel::warning, "web", text); }

}  // namespace

std::unique_ptr<LoadTimers> LoadTimers::glib() { return std::make_unique<GlibTimers>(); }

PageLoad::PageLoad(Actions actions, std::chrono::milliseconds limit,
                   std::unique_ptr<LoadTimers> timers)
    : actions_(std::move(actions)), limit_(limit), timers_(std::move(timers)) {}

PageLoad::~PageLoad() {
  cancelTimers();
  if (crashTimer_) timers_->cancel(crashTimer_);
}

void PageLoad::start() { beginCycle(false); }

void PageLoad::beginCycle(bool afterCrash) {
  cancelTimers();
  cycle_ = Cycle{};
  cycle_.active = true;
  cycle_.afterCrash = afterCrash;
  beginAttempt();
}

void PageLoad::beginAttempt() {
  ++cycle_.attempt;
  cycle_.started = cycle_.committed = cycle_.stopped = false;
  // The limit waits for the load's first event.
  if (cycle_.afterCrash)
    actions_.reload();
  else
    actions_.load();
}

void PageLoad::onStarted() {
  if (!cycle_.active || cycle_.started) return;
  cycle_.started = true;
  limitTimer_ = timers_->after(limit_, [this] {
    limitTimer_ = 0;
    onLimit();
  });
}

void PageLoad::onCommitted() {
  if (cycle_.active) cycle_.committed = true;
}

void PageLoad::onLimit() {
  if (!cycle_.active) return;
  logLoad("page load timed out; stopping it");
  cycle_.stopped = true;
  // Normally a failed (cancelled) and a finished event follow; the grace
  // covers a stop that WebKit answers with nothing.
  graceTimer_ = timers_->after(kStopGrace, [this] {
    graceTimer_ = 0;
    onStopGraceOver();
  });
  actions_.stop();
}

void PageLoad::onStopGraceOver() {
  if (!cycle_.active) return;
  logLoad("the stopped page load never ended; loading it again");
  retryOrEnd();
}

void PageLoad::onFinished() {
  if (!cycle_.active) {
    // A later load of the page's own (not one of ours) ended.
    actions_.ended();
    return;
  }
  // A stop that came before the document arrived leaves an empty view.
  if (cycle_.stopped && !cycle_.committed) return retryOrEnd();
  end();
}

void PageLoad::retryOrEnd() {
  cancelTimers();
  if (cycle_.attempt < kMaxAttempts) return beginAttempt();
  end();
}

void PageLoad::end() {
  if (!cycle_.active) return;
  cancelTimers();
  cycle_.active = false;
  actions_.ended();
}

std::chrono::milliseconds PageLoad::nextCrashDelay() const {
  if (crashRun_ == 0 || timers_->now() - lastCrash_ >= kCrashWindow)
    return std::chrono::milliseconds(0);
  // crashRun_ crashes so far in this run; the next is crashRun_ + 1.
  std::chrono::milliseconds delay = kFirstBackoff;
  for (int i = 1; i < crashRun_ && delay < kMaxBackoff; ++i) delay *= 2;
  return std::min(delay, kMaxBackoff);
}

void PageLoad::onProcessTerminated() {
  const std::chrono::milliseconds delay = nextCrashDelay();
  const auto now = timers_->now();
  crashRun_ = (crashRun_ > 0 && now - lastCrash_ < kCrashWindow) ? crashRun_ + 1 : 1;
  lastCrash_ = now;
  // Whatever was loading died with the process.
  cancelTimers();
  cycle_ = Cycle{};
  if (crashTimer_) return;  // a reload is already waiting
  crashTimer_ = timers_->after(delay, [this] {
    crashTimer_ = 0;
    beginCycle(true);
  });
}

void PageLoad::cancelTimers() {
  if (limitTimer_) timers_->cancel(std::exchange(limitTimer_, 0));
  if (graceTimer_) timers_->cancel(std::exchange(graceTimer_, 0));
}

}  // namespace quorvel::web
