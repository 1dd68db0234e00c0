// GemmaRunner: one reply at a time from a model file, instructions and a
// conversation, through the on-device runtime.
//
// Guarantees:
// - At most one engine is loaded, and it is reused for every reply on the same
//   file; a reply for another file unloads the old engine first.
// - Every reply runs in a fresh conversation built from the instructions and
//   the earlier turns; the last turn's text is sent as the prompt, with at most
//   160 output tokens and a new random seed in 1...2147483647.
// - Overlapping replies share the engine, each with its own conversation;
//   `conversation` is the newest, and a reply clears it at its end only if it
//   is still its own. unload cancels that newest conversation.
// - A failed load leaves nothing loaded; a failed conversation or send leaves
//   the engine loaded.
// - With `note` set, a load reports "loaded in S s" and a reply "replied in S
//   s, N characters" (N counts user-perceived characters).
//
// Main thread only; the runtime's completions arrive on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "replies/GemmaRuntime.h"
#include "replies/Turns.h"

namespace quorvel::replies {

class GemmaRunner : public std::enable_shared_from_this<GemmaRunner> {
 public:
  static constexpr int kMaxNumTokens = 4096;
  static constexpr int kMaxOutputTokens = 160;
  static constexpr int kTopK = 64;
  static constexpr float kTopP = 0.95f;
  static constexpr float kTemperature = 1.0f;

  // runtime null: every load fails with GemmaRunnerError (this platform).
  static std::shared_ptr<GemmaRunner> make(std::shared_ptr<GemmaRuntime> runtime);

  void generate(const std::string& modelPath, const std::string& instructions, const Turns& turns,
                TextDone done);
  void load(const std::string& modelPath, Done done);
  void unload();

  // $XDG_CACHE_HOME / the bundle identifier ("Quorvel" without one) /
  // "litert-lm".
  static std::string cacheDirectory();

  std::function<void(const std::string&)> note;

  bool loaded() const { return static_cast<bool>(engine_); }
  const std::optional<std::string>& loadedPath() const { return loadedPath_; }
  bool conversing() const { return static_cast<bool>(conversation_); }

 private:
  explicit GemmaRunner(std::shared_ptr<GemmaRuntime> runtime) : runtime_(std::move(runtime)) {}

  std::shared_ptr<GemmaRuntime> runtime_;
  std::shared_ptr<GemmaEngine> engine_;
  std::optional<std::string> loadedPath_;
  std::shared_ptr<GemmaConversation> conversation_;
};

// How many user-perceived characters the text has.
std::size_t perceivedCharacters(const std::string& utf8);

// "%.1f s".
std::string formatSeconds(double seconds);

}  // namespace quorvel::replies
