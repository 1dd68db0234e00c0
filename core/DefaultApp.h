// DefaultApp: handing a URI to the application the desktop chooses for it.
#pragma once

#include <string>

namespace quorvel::core {

// Asynchronous: finding and starting the application can mean D-Bus
// activation or a portal round trip, which must not stall the main thread.
// Whether it started is not reported; nothing here depends on it.
void openInDefaultApp(const std::string& uri);

}  // namespace quorvel::core
