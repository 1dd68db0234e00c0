/*
 * Dispatches a bridge message on its "action" string and answers through the Reply that came with
 * it. Short actions are answered inside operator() from LocalModel, while "generate" copies its
 * fields and posts a main-thread task that answers later. Names not handled that way go to the
 * optional install, and what is left is rejected as unknown. Exceptions become rejections.
 */
#include "replies/AiHandler.h"

#include <memory>

#include "core/MainThread.h"
#include "replies/ReplyErrors.h"

namespace quorvel::replies {
namespace {

const core::Json* field(const core::Json& message, const char* key) {
  auto found = message.find(key);
  return found == message.end() ? nullptr : &*found;
}

// A list of objects whose members are all strings, not empty.
std::optional<Turns> turnsOf(const core::Json* value) {
  // An empty list is refused like a wrong type, so generate() rejects it before posting a task.
  if (!value || !value->is_array() || value->empty()) return std::nullopt;
  Turns turns;
  turns.reserve(value->size());
  for (const auto& item : *value) {
    if (!item.is_object()) return std::nullopt;
    Turn turn;
    for (const auto& [key, member] : item.items()) {
      if (!member.is_string()) return std::nullopt;
      turn.emplace(key, member.get<std::string>());
    }
    turns.push_back(std::move(turn));
  }
  return turns;
}

}  // namespace

void AiHandler::operator()(const core::Json& message, core::Reply reply) const {
  const core::Json* action = message.is_object() ? field(message, "action") : nullptr;
  if (!action || !action->is_string()) return reply.reject("Unknown message");
  const auto& name = action->get_ref<const std::string&>();
  try {
    if (name == "availability") return reply.resolve(LocalModel::availability(sources_));
    if (name == "models" || name == "download") return reply.resolve(LocalModel::summary(sources_));
    if (name == "pause") {
      if (sources_.gemma->download) sources_.gemma->download->cancel();
      return reply.resolve();
    }
    if (name == "remove") {
      try {
        sources_.gemma->remove();
      } catch (const std::exception& e) {
        return reply.reject(e.what());
      }
      return reply.resolve(LocalModel::summary(sources_));
    }
    if (name == "choose") {
      if (const core::Json* model = field(message, "model")) LocalModel::choose(sources_, *model);
      return reply.resolve(LocalModel::summary(sources_));
    }
    if (name == "generate") return generate(message, std::move(reply));
    // Asked before the two names below, so it could claim them. It takes the reply by reference,
    // which leaves the reply usable here when it returns false.
    if (install_ && install_->more && install_->more(name, message, reply)) return;
    if (install_ && name == "installSystem") {
      install_->start();
      return reply.resolve(install_->status());
    }
    if (install_ && name == "system") return reply.resolve(install_->status());
  } catch (const std::exception& e) {
    // The action may have answered before it threw; a second answer must not follow.
    if (reply.pending()) return reply.reject(e.what());
    return;
  }
  reply.reject("Unknown message");
}

void AiHandler::generate(const core::Json& message, core::Reply reply) const {
  const core::Json* instructions = field(message, "instructions");
  std::optional<Turns> turns = turnsOf(field(message, "turns"));
  if (!instructions || !instructions->is_string() || !turns) return reply.reject(kNoReplyThisTime);

  std::optional<core::Json> only;
  // field() points into message, which may be gone when the posted task runs, so the value is
  // copied.
  if (const core::Json* value = field(message, "only")) only = *value;
  // Shared, so that copies of done and the catch below answer one and the same reply.
  auto pending = std::make_shared<core::Reply>(std::move(reply));
  core::postToMain([sources = sources_, instructions = instructions->get<std::string>(),
                    turns = std::move(*turns), only = std::move(only), pending] {
    auto done = [pending](TextResult result) {
      if (auto* text = std::get_if<std::string>(&result)) return pending->resolve(*text);
      pending->reject(errorText(std::get<std::exception_ptr>(result), kNoReplyThisTime));
    };
    std::optional<std::string> restriction;
    // An absent or null "only" means no restriction; a number, say, is an error.
    if (only && !only->is_null()) {
      if (!only->is_string()) return done(std::make_exception_ptr(LocalModelError::notThatModel()));
      restriction = only->get<std::string>();
    }
    try {
      LocalModel::generate(sources, instructions, turns, restriction, done);
    } catch (...) {
      // Skipped if done has already answered, as the reply takes one answer.
      if (pending->pending()) done(std::current_exception());
    }
  });
}

}  // namespace quorvel::replies
