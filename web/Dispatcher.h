// Dispatcher: routes each message the page posts to the handler of its type.
//
// Guarantees: every message gets exactly one answer. Messages that are not an
// object with a string "type", types no handler is registered for, and "ai"
// messages whose "action" is not one of the known ones (the seven reply-model
// actions and the local model's setup actions, see SystemModelSetup) are
// rejected with
// "Unknown message". "titlebar" is handled here (it sets overControl and
// resolves with no value). Runs on the main thread; knows nothing of GTK.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/Reply.h"
#include "web/BridgeContext.h"

namespace quorvel::web {

inline constexpr const char* kUnknownMessage = "Unknown message";

class Dispatcher {
 public:
  using Handler =
      std::function<void(const core::Json& message, core::Reply reply, BridgeContext& context)>;

  // The dispatcher of the application's web views.
  static Dispatcher& shared();

  // Registers the handler for one of the handed-over types: "save",
  // "saveVideo", "share", "ai", "imessage", "account". A later registration
  // replaces an earlier one. Throws std::invalid_argument for any other type.
  void registerHandler(std::string type, Handler handler);

  bool hasHandler(const std::string& type) const { return handlers_.count(type) != 0; }

  // Answers or hands over the message. Never throws: a handler that throws has
  // its Reply dropped, which rejects the page's promise.
  void dispatch(const core::Json& message, core::Reply reply, BridgeContext& context) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace quorvel::web
