/*
 * Drives a Gemma controller through its replies, its idle unload, its reaction to memory warnings
 * and its removal, with a recording runtime in place of a real engine. Each test builds the
 * controller over a temporary store and then either pumps the main loop, while the runtime
 * completes steps by itself, or turns autoFinish off and releases the held steps one by one. The
 * second way keeps a reply in flight while the test looks at the counters and the unload deadline.
 * Results land in an Outcome owned by the test body. The last test stands apart and checks the
 * values of the built-in manifest.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "replies/Gemma.h"
#include "tests/models/StoreFixture.h"
#include "tests/replies/ReplyTestSupport.h"

namespace quorvel::replies {
namespace {

using namespace testing;
using ostrevo::models::testing::makeModel;
using ostrevo::models::testing::Model;
using ostrevo::models::testing::TempDir;
namespace fs = std::filesystem;

const Turns kHello = {{{"role", "user"}, {"text", "Hi"}}};

// Starts with neither text nor error, so done alone tells "still running" from "ended". A success
// fills text and a failure fills error.
struct Outcome {
  bool done = false;
  std::optional<std::string> text;
  std::string error;
};

// The callback keeps a reference, so the Outcome must outlive the reply it is handed to.
TextDone into(Outcome& outcome) {
  return [&outcome](TextResult result) {
    outcome.done = true;
    if (auto* text = std::get_if<std::string>(&result)) {
      outcome.text = *text;
      return;
    }
    // An exception_ptr can only be read by throwing it again. Only types derived from
    // std::exception are caught here.
    try {
      std::rethrow_exception(std::get<std::exception_ptr>(result));
    } catch (const std::exception& e) {
      outcome.error = e.what();
    }
  };
}

class GemmaTest : public ::testing::Test {
 protected:
  // The default of 600 seconds is far beyond pumpUntil's 60-second limit, so the idle unload can't
  // fire in tests that don't ask for a shorter delay.
  std::unique_ptr<Gemma> make(std::chrono::milliseconds idle = std::chrono::seconds(600)) {
    Gemma::Options options;
    options.storeRoot = tmp / "store";
    options.manifest = model.manifest;
    options.runtime = runtime;
    options.idleDelay = idle;
    options.memoryMonitor = monitor;
    return std::make_unique<Gemma>(std::move(options));
  }
  // The model installed and the controller told it is ready.
  std::unique_ptr<Gemma> makeReady(std::chrono::milliseconds idle = std::chrono::seconds(600)) {
    auto gemma = make(idle);
    ostrevo::models::testing::install(gemma->store(), model);
    gemma->setState(GemmaModel::State::ready());
    return gemma;
  }
  // GLib runs signal handlers during the emit; the drain then runs whatever they queued on the
  // main context.
  void pressure(GMemoryMonitorWarningLevel level) {
    g_signal_emit_by_name(monitor, "low-memory-warning", level);
    drainMainLoop();
  }
  // Gives back the reference taken by the dup call. Each controller is a local of its test body
  // and is already destroyed by now.
  void TearDown() override { g_object_unref(monitor); }

  TempDir tmp;
  Model model = makeModel("test/gemma", {{"model.litertlm", "weights"}});
  std::shared_ptr<TestRuntime> runtime = std::make_shared<TestRuntime>();
  GMemoryMonitor* monitor = g_memory_monitor_dup_default();
};

// Six calls give three notices. The first refresh changes nothing and the repeated 0.25 is equal
// to the state before it, but 0.5 is heard although its word is the same, so progress takes part
// in the comparison.
TEST_F(GemmaTest, ConstructionEndsUnsupportedAndTheHookHearsOnlyChanges) {
  auto gemma = make();
  EXPECT_EQ(gemma->state(), GemmaModel::State::unsupported());
  std::vector<std::string> heard;
  gemma->onChange = [&](const GemmaModel::State& s) { heard.emplace_back(s.word()); };
  gemma->refresh();
  gemma->setState(GemmaModel::State::downloading(0.25));
  gemma->setState(GemmaModel::State::downloading(0.25));
  gemma->setState(GemmaModel::State::downloading(0.5));
  gemma->refresh();
  EXPECT_EQ(heard, (std::vector<std::string>{"downloading", "downloading", "unsupported"}));
}

// Being ready is not enough: without the installed entry the same error comes back, before the
// main loop turns, and no engine is created. After the install the same call succeeds, and the
// runtime's parts "Hi" and "there" arrive joined by a space.
TEST_F(GemmaTest, RepliesNeedTheReadyStateAndTheInstalledEntry) {
  auto gemma = make();
  Outcome notReady;
  gemma->generate("x", kHello, into(notReady));
  EXPECT_EQ(notReady.error, "No reply model is ready.");

  gemma->setState(GemmaModel::State::ready());
  Outcome noEntry;
  gemma->generate("x", kHello, into(noEntry));
  EXPECT_EQ(noEntry.error, "No reply model is ready.");
  EXPECT_TRUE(runtime->log->engines.empty());
  EXPECT_EQ(gemma->generating(), 0);

  ostrevo::models::testing::install(gemma->store(), model);
  Outcome answered;
  gemma->generate("x", kHello, into(answered));
  ASSERT_TRUE(pumpUntil([&] { return answered.done; }));
  EXPECT_EQ(answered.text, "Hi there");
  EXPECT_EQ(runtime->log->engines.at(0).modelPath,
            (gemma->store().entryURL(model.manifest) / "model.litertlm").string());
}

// The count rises as soon as generate is called and drops once per finished reply. Only the drop
// from 1 to 0 may set the deadline, since an unload timed from the first end could hit the second
// reply.
TEST_F(GemmaTest, OverlappingRepliesStartTheIdleUnloadWhenTheLastEnds) {
  auto gemma = makeReady();
  runtime->autoFinish = false;
  Outcome a, b;
  gemma->generate("x", kHello, into(a));
  gemma->generate("x", kHello, into(b));
  EXPECT_EQ(gemma->generating(), 2);
  // Held steps leave oldest first, and finishing one may queue the next. The loop never turns the
  // main context, so the outcome has to arrive inside finishNext. It also stops when nothing is
  // held, and the check below then fails instead of hanging.
  while (!a.done && runtime->finishNext()) {
  }
  ASSERT_TRUE(a.text);
  EXPECT_EQ(gemma->generating(), 1);
  EXPECT_FALSE(gemma->idleDeadline()) << "an unload was started while a reply runs";

  // Clock readings on both sides of the finish bracket the unknown moment at which the deadline
  // was set: it must lie between before + 600 s and after + 600 s.
  auto before = Gemma::bootTime();
  while (!b.done && runtime->finishNext()) {
  }
  auto after = Gemma::bootTime();
  ASSERT_TRUE(b.text);
  EXPECT_EQ(gemma->generating(), 0);
  auto deadline = gemma->idleDeadline();
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline, before + std::chrono::seconds(600));
  EXPECT_LE(*deadline, after + std::chrono::seconds(600));
  EXPECT_TRUE(gemma->runner().loaded());
}

TEST_F(GemmaTest, TheIdleUnloadFiresAfterItsDelay) {
  auto gemma = makeReady(std::chrono::milliseconds(50));
  Outcome outcome;
  gemma->generate("x", kHello, into(outcome));
  ASSERT_TRUE(pumpUntil([&] { return outcome.done; }));
  ASSERT_TRUE(gemma->runner().loaded());
  ASSERT_TRUE(pumpUntil([&] { return !gemma->runner().loaded(); }));
  // The deadline is cleared once the unload has happened, so a set deadline means one is still to
  // come.
  EXPECT_FALSE(gemma->idleDeadline());
}

TEST_F(GemmaTest, AReplyBeforeTheDelayCancelsTheUnloadAndReusesTheEngine) {
  auto gemma = makeReady();
  Outcome first, second;
  gemma->generate("x", kHello, into(first));
  ASSERT_TRUE(pumpUntil([&] { return first.done; }));
  ASSERT_TRUE(gemma->idleDeadline());
  // Holding the steps keeps the second reply unfinished, so the missing deadline below is due to
  // its start and not to its end.
  runtime->autoFinish = false;
  gemma->generate("x", kHello, into(second));
  EXPECT_FALSE(gemma->idleDeadline());
  while (!second.done && runtime->finishNext()) {
  }
  ASSERT_TRUE(second.text);
  EXPECT_EQ(runtime->log->engines.size(), 1u);
  EXPECT_TRUE(gemma->idleDeadline());
}

// The first reply is there to load the engine, as otherwise there would be nothing to unload.
TEST_F(GemmaTest, CriticalMemoryPressureUnloadsOnlyWhenNoReplyRuns) {
  auto gemma = makeReady();
  Outcome first;
  gemma->generate("x", kHello, into(first));
  ASSERT_TRUE(pumpUntil([&] { return first.done; }));

  runtime->autoFinish = false;
  Outcome during;
  gemma->generate("x", kHello, into(during));
  ASSERT_EQ(gemma->generating(), 1);
  // Draining the main loop doesn't end the reply, because its steps sit in the runtime's own
  // queue.
  pressure(G_MEMORY_MONITOR_WARNING_LEVEL_CRITICAL);
  EXPECT_TRUE(gemma->runner().loaded()) << "unloaded during a reply";
  while (!during.done && runtime->finishNext()) {
  }
  ASSERT_TRUE(during.text);

  ASSERT_EQ(gemma->generating(), 0);
  // The engine is still loaded after these two, which also shows that the critical warning heard
  // during the reply was dropped and not kept for later.
  pressure(G_MEMORY_MONITOR_WARNING_LEVEL_LOW);
  pressure(G_MEMORY_MONITOR_WARNING_LEVEL_MEDIUM);
  EXPECT_TRUE(gemma->runner().loaded()) << "only the critical level counts";
  pressure(G_MEMORY_MONITOR_WARNING_LEVEL_CRITICAL);
  EXPECT_FALSE(gemma->runner().loaded());
}

TEST_F(GemmaTest, RemoveOnAStoreThatDoesNotExistYetRecordsNoUses) {
  auto gemma = make();
  // Values other than the defaults, so that the reset by remove shows.
  gemma->rate = 3;
  gemma->sample = Gemma::Sample{std::chrono::system_clock::now(), 10};
  gemma->remove();
  const fs::path uses = tmp / "store" / ".uses" / "com.ostrevo.quorvel.mac.json";
  ASSERT_TRUE(fs::is_regular_file(uses));
  EXPECT_EQ(gemma->store().modelsInUse(), std::set<std::string>{});
  EXPECT_EQ(gemma->state(), GemmaModel::State::unsupported());
  EXPECT_EQ(gemma->rate, 0);
  EXPECT_FALSE(gemma->sample);
}

TEST_F(GemmaTest, RemoveUnloadsAndCollectsTheEntry) {
  auto gemma = makeReady();
  // The entry is first recorded as in use. Removal has to withdraw that record before the entry
  // can be collected.
  gemma->store().recordUses(Gemma::kApplicationIdentifier, {model.manifest});
  Outcome outcome;
  gemma->generate("x", kHello, into(outcome));
  ASSERT_TRUE(pumpUntil([&] { return outcome.done; }));
  ASSERT_TRUE(gemma->idleDeadline());

  gemma->remove();
  EXPECT_FALSE(gemma->runner().loaded());
  EXPECT_FALSE(gemma->idleDeadline());
  EXPECT_FALSE(gemma->store().installedEntry(model.manifest));
  EXPECT_EQ(gemma->state(), GemmaModel::State::unsupported());
}

// A set download makes remove return without an error and before any step: the entry, the state
// and the absent uses file all stay as they were.
TEST_F(GemmaTest, RemoveWhileADownloadRunsDoesNothing) {
  struct Download : CancellableTask {
    void cancel() override {}
  };
  auto gemma = makeReady();
  gemma->download = std::make_shared<Download>();
  gemma->remove();
  EXPECT_TRUE(gemma->store().installedEntry(model.manifest));
  EXPECT_FALSE(fs::exists(tmp / "store" / ".uses" / "com.ostrevo.quorvel.mac.json"));
  EXPECT_EQ(gemma->state(), GemmaModel::State::ready());
}

TEST_F(GemmaTest, AFailingStoreStepStopsTheRemovalWithItsError) {
  auto gemma = make();
  // A plain file now sits where the store's folder belongs, so the store can't create anything
  // below it.
  ostrevo::models::testing::writeFile(tmp / "store", "not a folder");
  gemma->setState(GemmaModel::State::failed("earlier"));
  EXPECT_THROW(gemma->remove(), ostrevo::models::ModelStoreError);
  EXPECT_EQ(gemma->state(), GemmaModel::State::failed("earlier"));  // not refreshed
}

TEST(GemmaModel, ThePinnedManifest) {
  const auto& manifest = GemmaModel::manifest();
  EXPECT_EQ(manifest.totalBytes(), 3659530240);
  // The entry name is the repository path with "--" for its slash, then "@" and the revision, both
  // of which also appear in the download path below.
  EXPECT_EQ(manifest.entryName(),
            "litert-community--gemma-4-E4B-it-litert-lm@71064b01bd5e2bfd9a5f9dd52df86ae4800138c1");
  ASSERT_EQ(manifest.files.size(), 1u);
  EXPECT_EQ(manifest.files[0].path, "gemma-4-E4B-it.litertlm");
  const std::string path =
      "/litert-community/gemma-4-E4B-it-litert-lm/resolve/"
      "71064b01bd5e2bfd9a5f9dd52df86ae4800138c1/gemma-4-E4B-it.litertlm";
  // rfind from position 0 matches only at the start, so this is a prefix test. The next check
  // compares just the tail and leaves the host open.
  EXPECT_EQ(manifest.files[0].url.rfind("https://", 0), 0u);
  EXPECT_EQ(manifest.files[0].url.substr(manifest.files[0].url.size() - path.size()), path);
}

}  // namespace
}  // namespace quorvel::replies
