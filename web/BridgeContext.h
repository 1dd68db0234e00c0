// What a bridge handler may ask of the web view that posted its message. The
// WebKit side implements it over the posting web view; tests use a fake. Used
// on the main thread only.
#pragma once

namespace quorvel::web {

class BridgeContext {
 public:
  virtual ~BridgeContext() = default;

  // Sets the window's overControl flag (the title band's "pointer is over a
  // page control"). Does nothing when the web view is gone.
  virtual void setOverControl(bool over) = 0;
  // The same, for a report about the pointer at (x, y) in the page's CSS
  // pixels. Without a position the shell cannot tell whether a report is
  // about the point a press lands on.
  virtual void setOverControlAt(bool over, double x, double y) {
    (void)x;
    (void)y;
    setOverControl(over);
  }

  // The posting WebKitWebView (as an untyped pointer so this header stays free
  // of GTK), or null when it is gone. GTK handlers (panels, pickers) use it to
  // find their parent window.
  virtual void* nativeWebView() = 0;
};

}  // namespace quorvel::web
