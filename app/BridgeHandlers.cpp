#include "app/BridgeHandlers.h"

namespace quorvel::app {

void registerBridgeHandlers([[maybe_unused]] web::Dispatcher& dispatcher) {
  // "save", "saveVideo", "share", "ai", "imessage" and "account" register
  // here as their areas land, e.g. dispatcher.registerHandler("ai", ...).
}

}  // namespace quorvel::app
