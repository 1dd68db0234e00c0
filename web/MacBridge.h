// MacBridge: the coordinator of one page web view. It receives every message
// the page posts to the handler "quorvel", wraps the platform's reply in a
// core::Reply (answered later, from the main loop, exactly once) and hands
// the message, turned into a JSON tree, to the dispatcher.
#pragma once

#include <webkit/webkit.h>

#include "web/BridgeContext.h"
#include "web/Dispatcher.h"

namespace quorvel::web {

class MacBridge : public BridgeContext {
 public:
  MacBridge(WebKitWebView* web, const Dispatcher& dispatcher);
  ~MacBridge() override;
  MacBridge(const MacBridge&) = delete;
  MacBridge& operator=(const MacBridge&) = delete;

  // Registers the handler (with reply) "quorvel" on the content manager; the
  // bridge lives as long as the manager.
  static void install(WebKitUserContentManager* manager, WebKitWebView* web,
                      const Dispatcher& dispatcher);

  void setOverControl(bool over) override;
  void setOverControlAt(bool over, double x, double y) override;
  void* nativeWebView() override;

  // Handles one message (the signal handler's body).
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);

 private:
  GWeakRef web_;
  const Dispatcher& dispatcher_;
};

}  // namespace quorvel::web
