// The quorvel:// scheme: serves the bundle's Resources/dist folder.
//
// Every answer is either status 200 with exactly two headers, Content-Type and
// Content-Length (the full byte count), or a failed request (no status page).
// Requests are answered synchronously on the main thread.
#pragma once

#include <webkit/webkit.h>

#include <string>

namespace quorvel::web {

// Registers the scheme "quorvel" on context, serving the files under root
// (a dist folder). Marks it secure so the page is a secure context.
void registerBundleScheme(WebKitWebContext* context, const std::string& root);

}  // namespace quorvel::web
