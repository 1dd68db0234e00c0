// MacWebView: the page's web view and its process-wide bookkeeping.
//
// makeWebView builds the view in a fixed order: network session (ephemeral in
// launch checks), the quorvel:// scheme, the bridge user script, the message
// handler "quorvel", a transparent background, the navigation policy, crash
// recovery (reload), the launch-check probe after every finished load, the
// model-state hook, the agent server (not in launch checks, at most once per
// process), and finally the load of quorvel://app/index.html. Every load of
// the page (the first, and each reload after the web process died) is limited
// to loadTimeout from its first event, and loaded again when stopping it left
// nothing (PageLoad): WebKitGTK has no per-request timeout, and a page
// resource from elsewhere that never answers would otherwise keep the view
// loading (and the launch check waiting) for ever. Main thread only.
#pragma once

#include <webkit/webkit.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/GObjectRef.h"
#include "web/Dispatcher.h"

namespace quorvel::web {

struct WebViewOptions {
  std::string distRoot;                    // the bundle's Resources/dist
  bool launchCheck = false;                // ephemeral storage, no agent server
  std::function<void()> startAgentServer;  // may be empty
  // Receives the function that sends quorvel:models to this view; the model
  // controller keeps it as its change hook. May be empty.
  std::function<void(std::function<void()>)> installModelsHook;
  const Dispatcher* dispatcher = nullptr;  // Dispatcher::shared() when null
  std::chrono::milliseconds loadTimeout = std::chrono::seconds(60);
};

using WebViewRef = core::GObjectRef<WebKitWebView>;

// A new web view (a floating GtkWidget reference) with the page loading.
WebKitWebView* makeWebView(const WebViewOptions& options);

// The most recently created page web view, or null.
WebViewRef currentWebView();

// The window's "pointer is over a page control in the band" flag, set by the
// page's titlebar messages.
bool overControl(WebKitWebView* web);
void setOverControl(WebKitWebView* web, bool over);
// The same flag with where the pointer was when the page reported it (in the
// page's CSS pixels); a report without a position clears it.
void setOverControlAt(WebKitWebView* web, bool over, double x, double y);
// Whether the latest report is about the pointer at (x, y), in the web view's
// own coordinates.
bool overControlReportedAt(WebKitWebView* web, double x, double y);

// Runs script in the page's main frame, ignoring the result and any error.
void evaluateIgnoringResult(WebKitWebView* web, const std::string& script);

}  // namespace quorvel::web
