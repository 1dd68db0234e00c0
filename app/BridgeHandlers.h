// Where each subsystem's bridge handler joins the dispatcher: called once at
// start-up, before the window (and so the page) exists. Types without a
// handler here are answered "Unknown message".
#pragma once

#include "web/Dispatcher.h"

namespace quorvel::app {

void registerBridgeHandlers(web::Dispatcher& dispatcher);

}  // namespace quorvel::app
