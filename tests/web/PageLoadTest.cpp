// PageLoad's decisions on hand-driven time: which loads get stopped, when the
// page is loaded again, and how crash reloads back off.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "web/PageLoad.h"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;

class FakeTimers : public LoadTimers {
 public:
  struct Pending {
    Clock::time_point due;
    std::function<void()> fire;
  };
  Id after(std::chrono::milliseconds delay, std::function<void()> fire) override {
    pending[++last] = {clock + delay, std::move(fire)};
    return last;
  }
  void cancel(Id id) override { pending.erase(id); }
  Clock::time_point now() override { return clock; }

  // Moves the clock on, firing what falls due in order.
  void advance(std::chrono::milliseconds span) {
    const auto end = clock + span;
    for (;;) {
      auto next = pending.end();
      for (auto it = pending.begin(); it != pending.end(); ++it)
        if (it->second.due <= end && (next == pending.end() || it->second.due < next->second.due))
          next = it;
      if (next == pending.end()) break;
      clock = next->second.due;
      auto fire = std::move(next->second.fire);
      pending.erase(next);
      fire();
    }
    clock = end;
  }

  Clock::time_point clock{};
  Id last = 0;
  std::map<Id, Pending> pending;
};

class PageLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owned = std::make_unique<FakeTimers>();
    timers = owned.get();
    PageLoad::Actions actions;
    actions.load = [this] { calls.push_back("load"); };
    actions.reload = [this] { calls.push_back("reload"); };
    actions.stop = [this] { calls.push_back("stop"); };
    actions.ended = [this] { calls.push_back("ended"); };
    load = std::make_unique<PageLoad>(std::move(actions), kLimit, std::move(owned));
  }
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  static constexpr std::chrono::milliseconds kLimit{1500};
  FakeTimers* timers = nullptr;
  std::vector<std::string> calls;
  std::unique_ptr<PageLoad> load;
};

using Calls = std::vector<std::string>;

TEST_F(PageLoadTest, TheLimitCountsFromTheFirstEventNotFromTheRequest) {
  load->start();
  EXPECT_EQ(take(), Calls{"load"});
  // A web process slow to start: nothing is stopped before the load begins.
  timers->advance(10s);
  EXPECT_EQ(take(), Calls{});
  load->onStarted();
  load->onCommitted();
  timers->advance(kLimit - 1ms);
  EXPECT_EQ(take(), Calls{});
  timers->advance(1ms);
  EXPECT_EQ(take(), Calls{"stop"});
  load->onFinished();  // the stop's own finished event
  EXPECT_EQ(take(), Calls{"ended"});
  EXPECT_FALSE(load->inCycle());
  timers->advance(1min);  // no watchdog left behind
  EXPECT_EQ(take(), Calls{});
}

TEST_F(PageLoadTest, AStopThatEndsNothingIsFollowedByABoundedNumberOfLoads) {
  load->start();
  EXPECT_EQ(take(), Calls{"load"});
  for (int attempt = 1; attempt <= PageLoad::kMaxAttempts; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(load->attempt(), attempt);
    load->onStarted();
    timers->advance(kLimit);
    EXPECT_EQ(take(), Calls{"stop"});
    // WebKit drops the stopped navigation without an event.
    timers->advance(PageLoad::kStopGrace);
    EXPECT_EQ(take(), attempt < PageLoad::kMaxAttempts ? Calls{"load"} : Calls{"ended"});
  }
  EXPECT_FALSE(load->inCycle());
  // The step is reached once: a late finished event of the dropped load is a
  // load outside the cycle (probed like every finished load), nothing more.
  load->onFinished();
  EXPECT_EQ(take(), Calls{"ended"});
  timers->advance(1min);
  EXPECT_EQ(take(), Calls{});
}

TEST_F(PageLoadTest, FinishedEventsEndTheCycleOrLoadAgain) {
  struct Case {
    const char* name;
    bool committed;
    bool limitPassed;
    Calls afterFinished;
  };
  const Case cases[] = {
      {"finished in time", true, false, {"ended"}},
      {"failed by itself before its document", false, false, {"ended"}},
      {"stopped after its document arrived", true, true, {"stop", "ended"}},
      // Stopped before anything arrived: the view would stay empty.
      {"stopped before its document", false, true, {"stop", "load"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    load->start();
    take();
    load->onStarted();
    if (c.committed) load->onCommitted();
    if (c.limitPassed) timers->advance(kLimit);
    load->onFinished();
    EXPECT_EQ(take(), c.afterFinished);
    // Whatever happened, the grace watchdog cannot add a second end.
    timers->advance(PageLoad::kStopGrace);
    auto later = take();
    EXPECT_EQ(std::count(later.begin(), later.end(), "ended"), 0);
  }
}

TEST_F(PageLoadTest, CrashReloadsGetTheLimitAndBackOffWhileTheProcessKeepsDying) {
  load->start();
  load->onStarted();
  load->onCommitted();
  load->onFinished();
  take();

  // The first crash reloads at once, the following ones wait longer each time.
  const std::chrono::milliseconds waits[] = {0ms, 500ms, 1000ms, 2000ms, 4000ms};
  for (auto wait : waits) {
    SCOPED_TRACE(wait.count());
    load->onProcessTerminated();
    if (wait > 0ms) {
      timers->advance(wait - 1ms);
      EXPECT_EQ(take(), Calls{});
      timers->advance(1ms);
    } else {
      timers->advance(0ms);
    }
    EXPECT_EQ(take(), Calls{"reload"});
    // The reload has the same limit as the first load.
    load->onStarted();
    timers->advance(kLimit);
    EXPECT_EQ(take(), Calls{"stop"});
    load->onCommitted();
    load->onFinished();
    EXPECT_EQ(take(), Calls{"ended"});
  }
  // Capped, and forgotten once the process stayed up long enough.
  for (int i = 0; i < 10; ++i) load->onProcessTerminated(), timers->advance(PageLoad::kMaxBackoff);
  EXPECT_LE(load->nextCrashDelay(), PageLoad::kMaxBackoff);
  EXPECT_EQ(load->nextCrashDelay(), PageLoad::kMaxBackoff);
  timers->advance(PageLoad::kCrashWindow);
  EXPECT_EQ(load->nextCrashDelay(), 0ms);
}

TEST_F(PageLoadTest, ACrashDuringALoadCancelsItsLimit) {
  load->start();
  load->onStarted();
  load->onProcessTerminated();
  timers->advance(0ms);
  EXPECT_EQ(take(), (Calls{"load", "reload"}));
  // The dead load's limit does not stop the reload, which has not started.
  timers->advance(kLimit * 4);
  EXPECT_EQ(take(), Calls{});
  EXPECT_TRUE(load->inCycle());
}

}  // namespace
}  // namespace quorvel::web
