// PageLoad: the life of the page's loads in one web view, without WebKit.
//
// WebKitGTK has no per-request timeout: a page resource that never answers
// keeps the view loading for ever. Each load therefore gets a time limit,
// counted from its first event (counting from the request would stop a
// navigation that has not reached the web process yet, and WebKit drops such
// a navigation without any event). When the limit passes, the load is
// stopped. A stop normally ends in a finished event; if none comes within
// kStopGrace, or the stop cut the load off before its document arrived, the
// page is loaded again, at most kMaxAttempts times per cycle.
//
// A cycle is one load of the page: the first one, or the reload after the web
// process died. Its end is one idempotent step (`ended`, where the launch
// probe starts), reached by the finished event or by the watchdog after the
// last attempt. Reloads after crashes wait a growing delay while the process
// keeps dying, so a page that crashes it does not reload in a hot loop.
//
// Main thread only. The actions are called synchronously from the event
// methods and from timers; they must not destroy the PageLoad.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quorvel::web {

// Time for PageLoad: timers and a clock, real ones on the GLib main context or
// a hand-driven fake in tests.
class LoadTimers {
 public:
  using Id = unsigned long;
  using Clock = std::chrono::steady_clock;
  virtual ~LoadTimers() = default;
  // Calls fire once after the delay, unless cancelled first. Never 0.
  virtual Id after(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
  virtual void cancel(Id id) = 0;
  virtual Clock::time_point now() = 0;

  // Timers on the thread-default GLib main context.
  static std::unique_ptr<LoadTimers> glib();
};

class PageLoad {
 public:
  struct Actions {
    std::function<void()> load;    // load the page (first cycle, and its retries)
    std::function<void()> reload;  // reload it (after a crash, and those retries)
    std::function<void()> stop;    // stop the current load
    std::function<void()> ended;   // a cycle ended, or a load outside one finished
  };

  static constexpr int kMaxAttempts = 3;
  static constexpr std::chrono::milliseconds kStopGrace{2000};
  // Crashes less than kCrashWindow apart count as one run of crashes; the
  // n-th crash of a run waits kFirstBackoff * 2^(n-2), at most kMaxBackoff
  // (the first reloads at once).
  static constexpr std::chrono::milliseconds kCrashWindow{60000};
  static constexpr std::chrono::milliseconds kFirstBackoff{500};
  static constexpr std::chrono::milliseconds kMaxBackoff{30000};

  PageLoad(Actions actions, std::chrono::milliseconds limit, std::unique_ptr<LoadTimers> timers);
  ~PageLoad();
  PageLoad(const PageLoad&) = delete;
  PageLoad& operator=(const PageLoad&) = delete;

  // Starts the first cycle: calls `load`.
  void start();

  // WebKit's load events and the web process's end.
  void onStarted();
  void onCommitted();
  void onFinished();
  void onProcessTerminated();

  // For tests and logs.
  bool inCycle() const { return cycle_.active; }
  int attempt() const { return cycle_.attempt; }
  // The delay the next crash reload waits (given the crashes so far).
  std::chrono::milliseconds nextCrashDelay() const;

 private:
  struct Cycle {
    bool active = false;
    bool afterCrash = false;
    int attempt = 0;
    bool started = false;
    bool committed = false;
    bool stopped = false;  // the limit stopped the current attempt
  };

  void beginCycle(bool afterCrash);
  void beginAttempt();
  void onLimit();
  void onStopGraceOver();
  void retryOrEnd();
  void end();
  void cancelTimers();

  Actions actions_;
  std::chrono::milliseconds limit_;
  std::unique_ptr<LoadTimers> timers_;
  Cycle cycle_;
  LoadTimers::Id limitTimer_ = 0, graceTimer_ = 0, crashTimer_ = 0;
  int crashRun_ = 0;
  LoadTimers::Clock::time_point lastCrash_{};
};

}  // namespace quorvel::web
