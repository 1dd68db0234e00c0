/*
 * Routes each reply to Gemma or to the system model and words the state of both for the page.
 * usesGemma decides from Gemma's state, the stored preference and the system model's availability;
 * summary and generate both ask it, so the choice shown and the model that answers follow one
 * rule. Nothing is cached here, so the answer may change between two calls.
 */
#include "replies/LocalModel.h"

#include "replies/ReplyErrors.h"

namespace quorvel::replies::LocalModel {
namespace {

using Kind = GemmaModel::State::Kind;

bool ready(const Sources& sources) { return sources.gemma->state().kind() == Kind::ready; }

}  // namespace

bool usesGemma(const Sources& sources) {
  if (!ready(sources)) return false;
  if (sources.settings->string(kPreferenceKey).value_or("gemma") == "gemma") return true;
  // With "apple" stored, Gemma still answers while the system model says, for example,
  // "downloading".
  return sources.system->availability() != "available";
}

std::string availability(const Sources& sources) {
  if (ready(sources)) return "available";
  std::string system = sources.system->availability();
  if (system == "available") return "available";
  // Reached only when neither model can answer. Gemma's progress outranks the system model's word:
  // "off" with Gemma waiting gives "downloading".
  switch (sources.gemma->state().kind()) {
    case Kind::waiting:
    case Kind::downloading:
    case Kind::installing:
      return "downloading";
    case Kind::absent:
    case Kind::paused:
    case Kind::failed:
      return "downloadable";
    // unsupported leaves the system model's own word as the answer; ready has returned above.
    case Kind::unsupported:
    case Kind::ready:
      break;
  }
  return system;
}

core::Json summary(const Sources& sources) {
  const Gemma& gemma = *sources.gemma;
  const GemmaModel::State& state = gemma.state();
  core::Json model = core::Json::object();
  model["bytes"] = gemma.manifest().totalBytes();
  model["state"] = std::string(state.word());
  if (state.hasProgress()) model["progress"] = state.progress();
  if (state.kind() == Kind::downloading && gemma.sample && gemma.rate > 0)
    model["rate"] = gemma.rate;
  if (state.kind() == Kind::failed) model["error"] = state.message();
  core::Json object = core::Json::object();
  object["gemma"] = std::move(model);
  object["apple"] = sources.system->availability();
  object["choice"] = usesGemma(sources) ? "gemma" : "apple";
  return object;
}

bool choose(const Sources& sources, const core::Json& model) {
  if (!model.is_string()) return false;
  const auto& name = model.get_ref<const std::string&>();
  if (name != "gemma" && name != "apple") return false;
  return sources.settings->setString(kPreferenceKey, name);
}

void generate(const Sources& sources, const std::string& instructions, const Turns& turns,
              const std::optional<std::string>& only, TextDone done) {
  // Decided once, so the check against only and the dispatch below can't disagree. A mismatch
  // calls done before generate returns.
  const bool gemma = usesGemma(sources);
  if (only && *only != (gemma ? "gemma" : "apple"))
    return done(std::make_exception_ptr(LocalModelError::notThatModel()));
  if (gemma) return sources.gemma->generate(instructions, turns, std::move(done));
  sources.system->generate(instructions, turns, kSystemResponseTokens, std::move(done));
}

}  // namespace quorvel::replies::LocalModel
