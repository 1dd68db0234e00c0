#include "app/BridgeHandlers.h"

#include "replies/AiHandler.h"
#include "web/MessagesHandler.h"

namespace quorvel::app {

void registerBridgeHandlers([[maybe_unused]] web::Dispatcher& dispatcher) {
  // "save", "saveVideo", "share", "ai", "imessage" and "account" register
  // here as their areas land, e.g. dispatcher.registerHandler("ai", ...).
  web::registerMessagesHandler(dispatcher);
  dispatcher.registerHandler(
      "ai", [handler = replies::AiHandler::application()](const core::Json& message,
                                                          core::Reply reply, web::BridgeContext&) {
        handler(message, std::move(reply));
      });
}

}  // namespace quorvel::app
