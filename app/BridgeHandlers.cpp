#include "app/BridgeHandlers.h"

#include "web/MessagesHandler.h"

namespace quorvel::app {

void registerBridgeHandlers([[maybe_unused]] web::Dispatcher& dispatcher) {
  // "save", "saveVideo", "share", "ai", "imessage" and "account" register
  // here as their areas land, e.g. dispatcher.registerHandler("ai", ...).
  web::registerMessagesHandler(dispatcher);
}

}  // namespace quorvel::app
