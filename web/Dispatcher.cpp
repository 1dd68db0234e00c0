/*
 * Checks the shape of a message from the page and passes it to the handler stored under its type.
 * dispatch works by elimination: it rejects malformed messages, answers "titlebar" itself, filters
 * "ai" by action and looks the rest up in handlers_, which registerHandler fills. A known type
 * without a handler gets the same rejection as an unknown one, so handlers must be registered
 * before the page needs them.
 */
#include "web/Dispatcher.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include "core/Log.h"

namespace quorvel::web {
namespace {

// "agent" carries the page's progress lines for agent calls.
constexpr std::array<std::string_view, 7> kHandedOver = {"save",     "saveVideo", "share", "ai",
                                                         "imessage", "account",   "agent"};
// The seven reply-model actions, and those that set the system model up on
// this platform.
constexpr std::array<std::string_view, 17> kAiActions = {
    "availability", "models",       "download",      "pause",        "remove",
    "choose",       "generate",     "installSystem", "system",       "installPlan",
    "pauseSystem",  "cancelSystem", "discardSystem", "useModelFile", "chooseModelFile",
    "useServer",    "serverModels"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  for (auto item : list)
    if (item == word) return true;
  return false;
}

}  // namespace

Dispatcher& Dispatcher::shared() {
  // Only the pointer is static, so no destructor runs at exit and the handlers are never torn
  // down.
  static Dispatcher* dispatcher = new Dispatcher();  // lives for the process
  return *dispatcher;
}

void Dispatcher::registerHandler(std::string type, Handler handler) {
  // "titlebar" is refused here too: dispatch answers it before the lookup, so a handler for it
  // would never run.
  if (!contains(kHandedOver, type))
    throw std::invalid_argument("no bridge messages of type " + type + " are handed over");
  handlers_[std::move(type)] = std::move(handler);
}

void Dispatcher::dispatch(const core::Json& message, core::Reply reply,
                          BridgeContext& context) const {
  if (!message.is_object() || message.empty()) return reply.reject(kUnknownMessage);
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return reply.reject(kUnknownMessage);
  // Points into message, which must therefore stay alive until the log lines in the catch blocks.
  const std::string& name = type->get_ref<const std::string&>();

  if (name == "titlebar") {
    auto over = message.find("over");
    // A missing or non-boolean "over" counts as false; the message still resolves.
    const bool isOver = over != message.end() && over->is_boolean() && over->get<bool>();
    auto x = message.find("x");
    auto y = message.find("y");
    // Needs both coordinates as numbers; with x = 10 and y = "5" the report is passed on without a
    // position.
    if (x != message.end() && y != message.end() && x->is_number() && y->is_number())
      context.setOverControlAt(isOver, x->get<double>(), y->get<double>());
    else
      context.setOverControl(isOver);
    return reply.resolve();
  }
  // Filtered before the lookup, so the "ai" handler only sees actions from kAiActions and an
  // unknown one is rejected even when a handler is registered.
  if (name == "ai") {
    auto action = message.find("action");
    if (action == message.end() || !action->is_string() ||
        !contains(kAiActions, action->get_ref<const std::string&>()))
      return reply.reject(kUnknownMessage);
  }
  auto handler = handlers_.find(name);
  if (handler == handlers_.end()) return reply.reject(kUnknownMessage);
  try {
    // The reply moves into the handler's by-value parameter, so the catch blocks can only log.
    // Unwinding destroys that parameter, which rejects the promise unless the handler has already
    // answered or moved the reply elsewhere.
    handler->second(message, std::move(reply), context);
  } catch (const std::exception& e) {
    core::logShell(core::LogLevel::error, "bridge",
                   std::string("handler for ") + name + " threw: " + e.what());
  } catch (...) {
    core::logShell(core::LogLevel::error, "bridge", "handler for " + name + " threw");
  }
}

}  // namespace quorvel::web
