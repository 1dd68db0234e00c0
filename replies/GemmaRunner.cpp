/*
 * Runs a reply as a chain of callbacks: load the engine, create a conversation, send the prompt,
 * join the parts of the answer. The engine is kept for later replies from the same path, while a
 * conversation serves a single reply. Each callback holds a shared pointer to the runner, which
 * must therefore be owned by a shared_ptr, as make arranges. Failures reach done as exception
 * pointers.
 */
#include "replies/GemmaRunner.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "core/Paths.h"
#include "replies/ReplyErrors.h"

namespace quorvel::replies {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string bundleIdentifier() {
  std::ifstream in(std::filesystem::path(core::bundleDir()) / "Resources" / "info.json");
  if (!in) return "Quorvel";
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so ends in the fallback name, as a missing, empty or non-string identifier does.
  auto info = nlohmann::json::parse(in, nullptr, false);
  if (info.is_object()) {
    auto id = info.find("bundleIdentifier");
    if (id != info.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
      return id->get<std::string>();
  }
  return "Quorvel";
}

std::int32_t drawSeed() {
  static std::random_device device;
  // Drawing up to 2147483646 and then adding 1 gives 1 to 2147483647: never zero, and no overflow
  // of the 32-bit type.
  std::uniform_int_distribution<std::int32_t> draw(0, 2147483646);
  return draw(device) + 1;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) text += ' ';
    text += parts[i];
  }
  return text;
}

}  // namespace

std::shared_ptr<GemmaRunner> GemmaRunner::make(std::shared_ptr<GemmaRuntime> runtime) {
  return std::shared_ptr<GemmaRunner>(new GemmaRunner(std::move(runtime)));
}

std::string GemmaRunner::cacheDirectory() {
  return (std::filesystem::path(core::userCacheDir()) / bundleIdentifier() / "litert-lm").string();
}

void GemmaRunner::generate(const std::string& modelPath, const std::string& instructions,
                           const Turns& turns, TextDone done) {
  // Checked first, so turns without a prompt fail before a model is loaded.
  const std::string* prompt = promptOf(turns);
  if (!prompt) return done(std::make_exception_ptr(GemmaRunnerError::unavailable()));

  GemmaConversationSettings settings;
  settings.system = {GemmaMessage::Role::system, instructions};
  // The last turn is left out because it is sent as the prompt: of three turns, 0 and 1 become
  // history. Writing i + 1 avoids the wrap of size() - 1 on an empty list.
  for (size_t i = 0; i + 1 < turns.size(); ++i)
    settings.history.push_back(
        {isUserTurn(turns[i]) ? GemmaMessage::Role::user : GemmaMessage::Role::model,
         textOf(turns[i])});
  settings.topK = kTopK;
  settings.topP = kTopP;
  settings.temperature = kTemperature;
  settings.thinking = false;
  settings.thinkingBudget = -1;
  settings.toolCallStreaming = false;
  settings.automaticToolCalling = true;
  GemmaMessage user{GemmaMessage::Role::user, *prompt};

  auto self = shared_from_this();
  load(modelPath, [self, settings = std::move(settings), user = std::move(user),
                   done = std::move(done)](std::exception_ptr failed) mutable {
    if (failed) return done(failed);
    // Drawn per reply, so replies sharing a loaded engine still get seeds of their own.
    settings.seed = drawSeed();
    std::shared_ptr<GemmaEngine> engine = self->engine_;
    if (!engine) return done(std::make_exception_ptr(GemmaRunnerError::unavailable()));
    engine->createConversation(settings, [self, user = std::move(user), done = std::move(done)](
                                             GemmaEngine::Created created) mutable {
      if (auto* error = std::get_if<std::exception_ptr>(&created)) return done(*error);
      auto conversation = std::get<std::shared_ptr<GemmaConversation>>(std::move(created));
      // Kept so that unload can cancel a reply in progress.
      self->conversation_ = conversation;
      const auto start = Clock::now();
      conversation->send(user, kMaxOutputTokens,
                         [self, conversation, start,
                          done = std::move(done)](GemmaConversation::Sent sent) mutable {
                           // Cleared only if it is still this reply's; by now unload may have
                           // emptied the field or a later reply replaced it.
                           if (self->conversation_ == conversation) self->conversation_.reset();
                           if (auto* error = std::get_if<std::exception_ptr>(&sent))
                             return done(*error);
                           std::string text = joined(std::get<std::vector<std::string>>(sent));
                           if (self->note)
                             self->note("replied in " + formatSeconds(secondsSince(start)) + ", " +
                                        std::to_string(perceivedCharacters(text)) + " characters");
                           done(std::move(text));
                         });
    });
  });
}

void GemmaRunner::load(const std::string& modelPath, Done done) {
  if (engine_ && loadedPath_ == modelPath) return done(nullptr);
  // The old engine is released before the new one is created, so the runner never holds two
  // models.
  unload();
  const std::string cache = cacheDirectory();
  std::error_code ignored;
  // A failure here does not stop the load; the engine is given the path either way.
  std::filesystem::create_directories(cache, ignored);

  std::shared_ptr<GemmaEngine> engine;
  // A missing runtime, a null engine and an exception from createEngine all leave through the one
  // catch, so load itself reports them through done.
  try {
    if (!runtime_) throw GemmaRunnerError::unavailable();
    engine = runtime_->createEngine({modelPath, "gpu", kMaxNumTokens, cache});
    if (!engine) throw GemmaRunnerError::unavailable();
  } catch (...) {
    return done(std::current_exception());
  }
  const auto start = Clock::now();
  auto self = shared_from_this();
  // The callback holds the engine until initialization ends. engine_ and loadedPath_ are set only
  // on success, so after a failure the next reply tries the load again.
  engine->initialize(
      [self, engine, modelPath, start, done = std::move(done)](std::exception_ptr failed) {
        if (failed) return done(failed);
        if (self->note) self->note("loaded in " + formatSeconds(secondsSince(start)));
        self->engine_ = engine;
        self->loadedPath_ = modelPath;
        done(nullptr);
      });
}

void GemmaRunner::unload() {
  if (conversation_) {
    // An exception from cancel is swallowed so that the releases below still happen, the
    // conversation before its engine.
    try {
      conversation_->cancel();
    } catch (...) {
    }
  }
  conversation_.reset();
  engine_.reset();
  loadedPath_.reset();
}

std::size_t perceivedCharacters(const std::string& utf8) {
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
  // ICU calls do nothing once status holds an error, so one check covers both opens. The fallback
  // is the byte count.
  if (U_FAILURE(status)) {
    if (breaks) ubrk_close(breaks);
    if (text) utext_close(text);
    return utf8.size();
  }
  ubrk_setUText(breaks, text, &status);
  std::size_t count = 0;
  // Counts the boundaries after the first one: "ab" has 0, 1 and 2, giving 2, and empty text gives
  // 0. An "e" followed by a combining accent is three bytes but one character.
  if (ubrk_first(breaks) != UBRK_DONE)
    while (ubrk_next(breaks) != UBRK_DONE) ++count;
  ubrk_close(breaks);
  utext_close(text);
  return count;
}

std::string formatSeconds(double seconds) {
  char buffer[64];
  // Rounds to one decimal: 12.34 gives "12.3 s".
  std::snprintf(buffer, sizeof buffer, "%.1f s", seconds);
  return buffer;
}

}  // namespace quorvel::replies
