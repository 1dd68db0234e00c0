// The on-device runtime the Gemma runner drives, as a small interface: an
// engine (the model in memory), conversations on it, sending one message, and
// cancelling. No runtime ships for Linux, so production has none; tests stand
// one in.
//
// Contract for implementations: every completion runs later, on the main
// thread, exactly once. createEngine may throw; cancel's failures are ignored.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::replies {

struct GemmaMessage {
  enum class Role { system, user, model };
  Role role = Role::user;
  std::string text;
};

struct GemmaEngineSettings {
  std::string modelPath;
  std::string backend;  // compute backend; no vision or audio backend
  int maxNumTokens = 0;
  std::string cacheDirectory;
};

struct GemmaConversationSettings {
  GemmaMessage system;
  std::vector<GemmaMessage> history;  // oldest first
  int topK = 0;
  float topP = 0;
  float temperature = 0;
  std::int32_t seed = 0;
  bool thinking = false;
  int thinkingBudget = 0;
  bool toolCallStreaming = false;
  bool automaticToolCalling = false;  // without tools it never applies
};

class GemmaConversation {
 public:
  virtual ~GemmaConversation() = default;
  // The reply message's text parts.
  using Sent = std::variant<std::vector<std::string>, std::exception_ptr>;
  virtual void send(const GemmaMessage& message, int maxOutputTokens,
                    std::function<void(Sent)> done) = 0;
  // Stops any generation in progress; its send then fails.
  virtual void cancel() = 0;
};

class GemmaEngine {
 public:
  virtual ~GemmaEngine() = default;
  // Initialisation with default options, on the engine's own executor.
  virtual void initialize(std::function<void(std::exception_ptr)> done) = 0;
  using Created = std::variant<std::shared_ptr<GemmaConversation>, std::exception_ptr>;
  virtual void createConversation(const GemmaConversationSettings& settings,
                                  std::function<void(Created)> done) = 0;
};

class GemmaRuntime {
 public:
  virtual ~GemmaRuntime() = default;
  virtual std::shared_ptr<GemmaEngine> createEngine(const GemmaEngineSettings& settings) = 0;
};

}  // namespace quorvel::replies
