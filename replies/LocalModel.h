// LocalModel: which model writes a reply, the person's preference, and what
// the page is told about both models.
//
// The preference is "replyModel" in the settings file: written only as "gemma"
// or "apple", read as "gemma" when absent; any other stored value counts as
// "apple". Gemma answers whenever it is ready, unless the person chose "apple"
// and the system model is available; otherwise the system model answers.
//
// Stateless; main thread only.
#pragma once

#include <optional>
#include <string>

#include "core/Reply.h"
#include "core/Settings.h"
#include "replies/Gemma.h"
#include "replies/SystemModel.h"
#include "replies/Turns.h"

namespace quorvel::replies::LocalModel {

inline constexpr const char* kPreferenceKey = "replyModel";
inline constexpr int kSystemResponseTokens = 160;

// What the router reads. The application's: Gemma::shared(),
// AppleModel::shared(), Settings::shared().
struct Sources {
  Gemma* gemma;
  SystemModel* system;
  core::Settings* settings;
};
Sources applicationSources();

bool usesGemma(const Sources& sources);
// "available", "downloading", "downloadable", "off" or "unavailable".
std::string availability(const Sources& sources);
// {"gemma": {"bytes", "state", "progress"?, "rate"?, "error"?}, "apple", "choice"}.
core::Json summary(const Sources& sources);
// Stores "gemma" or "apple"; any other name changes nothing. False when the
// name was not stored.
bool choose(const Sources& sources, const core::Json& model);

// The reply of the chosen model. only: a model name the reply must come from
// (LocalModelError::notThatModel otherwise, before any model runs).
void generate(const Sources& sources, const std::string& instructions, const Turns& turns,
              const std::optional<std::string>& only, TextDone done);

}  // namespace quorvel::replies::LocalModel
