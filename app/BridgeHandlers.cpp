#include "app/BridgeHandlers.h"

#include "account/AccountClient.h"
#include "web/MessagesHandler.h"

namespace quorvel::app {

void registerBridgeHandlers([[maybe_unused]] web::Dispatcher& dispatcher) {
  // "save", "saveVideo", "share", "ai", "imessage" and "account" register
  // here as their areas land, e.g. dispatcher.registerHandler("ai", ...).
  web::registerMessagesHandler(dispatcher);
  dispatcher.registerHandler(
      "account", [client = account::AccountClient()](const core::Json& message, core::Reply reply,
                                                     web::BridgeContext&) {
        client(message, std::move(reply));
      });
}

}  // namespace quorvel::app
