// The user script injected into every page load (document start, main frame,
// page world). It defines window.quorvelNative, the page's only way to post
// to the shell, marks the document as running in this shell, and reports
// whether the pointer is over a page control inside the title band.
#pragma once

namespace quorvel::web {

extern const char* const kBridgeScript;

}  // namespace quorvel::web
