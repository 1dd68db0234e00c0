#include "app/BridgeHandlers.h"

#include <memory>

#include "web/GtkSavePanel.h"
#include "web/GtkSharePicker.h"
#include "web/MessagesHandler.h"
#include "web/SaveShareHandler.h"

namespace quorvel::app {

void registerBridgeHandlers(web::Dispatcher& dispatcher) {
  // "ai" and "account" register here as their areas land, e.g.
  // dispatcher.registerHandler("ai", ...).
  web::registerMessagesHandler(dispatcher);
  web::SaveShareHandler::create(
      {std::make_shared<web::GtkSavePanel>(), std::make_shared<web::GtkSharePicker>(), nullptr})
      ->registerWith(dispatcher);
}

}  // namespace quorvel::app
