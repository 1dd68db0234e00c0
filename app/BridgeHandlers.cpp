/*
 * Connects message types from the page to the subsystems that answer them. Some subsystems
 * register themselves; the others get a small lambda that drops the bridge context and passes on
 * the message and its reply.
 */
#include "app/BridgeHandlers.h"

#include <memory>

#include "account/AccountClient.h"
#include "replies/AiHandler.h"
#include "web/GtkSavePanel.h"
#include "web/GtkSharePicker.h"
#include "web/MessagesHandler.h"
#include "web/SaveShareHandler.h"
#include "web/WebAgentHost.h"

namespace quorvel::app {

void registerBridgeHandlers(web::Dispatcher& dispatcher) {
  web::registerMessagesHandler(dispatcher);
  web::SaveShareHandler::create(
      {std::make_shared<web::GtkSavePanel>(), std::make_shared<web::GtkSharePicker>(), nullptr})
      ->registerWith(dispatcher);
  // The handler is obtained once, at registration, and kept in the lambda, so every "ai" message
  // goes to the same one.
  dispatcher.registerHandler(
      "ai", [handler = replies::AiHandler::application()](const core::Json& message,
                                                          core::Reply reply, web::BridgeContext&) {
        handler(message, std::move(reply));
      });
  dispatcher.registerHandler(
      "agent", [](const core::Json& message, core::Reply reply, web::BridgeContext&) {
        auto call = message.find("call");
        auto line = message.find("line");
        // Both iterators are compared with end() before being dereferenced. A wrong action, or a
        // missing or mistyped field, is rejected before any progress is passed on.
        if (message.value("action", "") != "progress" || call == message.end() ||
            !call->is_number() || line == message.end() || !line->is_string())
          return reply.reject(web::kUnknownMessage);
        web::WebAgentHost::progress(call->get<double>(), line->get<std::string>());
        reply.resolve();
      });
  dispatcher.registerHandler(
      "account", [client = account::AccountClient()](const core::Json& message, core::Reply reply,
                                                     web::BridgeContext&) {
        client(message, std::move(reply));
      });
}

}  // namespace quorvel::app
