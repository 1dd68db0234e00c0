// Shared pieces of the reply-model tests: running the main loop until a
// condition holds, a settings file of the test's own, a recording Reply, a
// system model whose answers the test releases, and a runtime for the Gemma
// runner whose every step the test can watch and finish.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/MainThread.h"
#include "core/Reply.h"
#include "replies/GemmaRuntime.h"
#include "replies/SystemModel.h"
#include "tests/support/Eventually.h"

namespace quorvel::replies::testing {

using namespace std::chrono_literals;

// Runs the default main context until done() or the limit.
using quorvel::testsupport::pumpUntil;

// Runs everything already queued on the main context (and what that queues).
inline void drainMainLoop() {
  bool idle = false;
  core::postToMain([&] { idle = true; });
  pumpUntil([&] { return idle; });
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// One page request's answer, as the page would see it.
struct Answer {
  bool answered = false;
  std::optional<core::Json> value;
  std::optional<std::string> error;
};

inline core::Reply recordingReply(std::shared_ptr<Answer> answer) {
  return core::Reply([answer](std::optional<core::Json> value, std::optional<std::string> error) {
    answer->answered = true;
    answer->value = std::move(value);
    answer->error = std::move(error);
  });
}

// A system model with a settable word; each reply waits until the test
// finishes it.
class HeldSystemModel : public SystemModel {
 public:
  struct Call {
    std::string instructions;
    Turns turns;
    int maxResponseTokens;
    TextDone done;
  };

  std::string word = "available";
  std::deque<Call> calls;

  std::string availability() override { return word; }
  void generate(const std::string& instructions, const Turns& turns, int maxResponseTokens,
                TextDone done) override {
    calls.push_back({instructions, turns, maxResponseTokens, std::move(done)});
  }
};

// The runtime: engines and conversations that record what they were given.
// Completions are held until the test (or autoFinish) releases them, and are
// always delivered from the main loop.
class TestRuntime : public GemmaRuntime, public std::enable_shared_from_this<TestRuntime> {
 public:
  struct Log {
    std::vector<GemmaEngineSettings> engines;
    std::vector<GemmaConversationSettings> conversations;
    std::vector<GemmaMessage> sent;
    std::vector<int> maxOutputTokens;
    int cancels = 0;
    int engineReleases = 0;
  };

  bool autoFinish = true;         // complete every step soon, in order
  bool failInitialize = false;    // the next initialisations fail
  bool failConversation = false;  // the next conversation creations fail
  std::vector<std::string> replyParts = {"Hi", "there"};
  std::shared_ptr<Log> log = std::make_shared<Log>();
  // Held completions, oldest first, while autoFinish is off.
  std::deque<std::function<void()>> held;

  // Releases the oldest held completion; false when none.
  bool finishNext() {
    if (held.empty()) return false;
    auto next = std::move(held.front());
    held.pop_front();
    next();
    return true;
  }

  void complete(std::function<void()> step) {
    if (autoFinish)
      core::postToMain(std::move(step));
    else
      held.push_back(std::move(step));
  }

  class Conversation : public GemmaConversation {
   public:
    Conversation(std::shared_ptr<TestRuntime> runtime) : runtime_(std::move(runtime)) {}
    void send(const GemmaMessage& message, int maxOutputTokens,
              std::function<void(Sent)> done) override {
      runtime_->log->sent.push_back(message);
      runtime_->log->maxOutputTokens.push_back(maxOutputTokens);
      auto shared = std::make_shared<std::function<void(Sent)>>(std::move(done));
      pending_ = shared;
      runtime_->complete([shared, parts = runtime_->replyParts] {
        if (!*shared) return;  // already cancelled
        auto done = std::exchange(*shared, nullptr);
        done(parts);
      });
    }
    void cancel() override {
      ++runtime_->log->cancels;
      if (auto pending = pending_.lock(); pending && *pending) {
        auto done = std::exchange(*pending, nullptr);
        core::postToMain(
            [done] { done(std::make_exception_ptr(std::runtime_error("cancelled"))); });
      }
    }

   private:
    std::shared_ptr<TestRuntime> runtime_;
    std::weak_ptr<std::function<void(Sent)>> pending_;
  };

  class Engine : public GemmaEngine {
   public:
    Engine(std::shared_ptr<TestRuntime> runtime) : runtime_(std::move(runtime)) {}
    ~Engine() override { ++runtime_->log->engineReleases; }
    void initialize(std::function<void(std::exception_ptr)> done) override {
      bool fail = runtime_->failInitialize;
      runtime_->complete([done, fail] {
        done(fail ? std::make_exception_ptr(std::runtime_error("no engine")) : nullptr);
      });
    }
    void createConversation(const GemmaConversationSettings& settings,
                            std::function<void(Created)> done) override {
      runtime_->log->conversations.push_back(settings);
      bool fail = runtime_->failConversation;
      auto runtime = runtime_;
      runtime_->complete([done, fail, runtime] {
        if (fail) return done(std::make_exception_ptr(std::runtime_error("no conversation")));
        done(std::make_shared<Conversation>(runtime));
      });
    }

   private:
    std::shared_ptr<TestRuntime> runtime_;
  };

  std::shared_ptr<GemmaEngine> createEngine(const GemmaEngineSettings& settings) override {
    log->engines.push_back(settings);
    return std::make_shared<Engine>(shared_from_this());
  }
};

}  // namespace quorvel::replies::testing
