// The title band: the top 52 pixels of the window, drawn by the page under the
// window controls. A press there reaches the page unless the page's latest
// report is about the pressed point and says it is not over one of the page's
// controls; then it moves the window (a double press toggles maximisation). A
// report from elsewhere (the pointer arrived without moving) cannot be
// trusted, so that press goes to the page. Presses on the shell's own controls
// (window controls, the menu button) are never redirected. No GTK here.
#pragma once

namespace quorvel::app {

inline constexpr double kBandHeight = 52;

enum class BandAction { toPage, moveWindow, toggleMaximize };

struct BandPress {
  double y = 0;                 // from the top of the web view
  unsigned button = 1;          // 1 is the primary button
  int count = 1;                // 2 for a double press
  bool overControl = false;     // the page's latest titlebar report
  bool onShellControl = false;  // the press hit a window control or the menu button
  bool reportHere = true;       // that report is about the point pressed
};

BandAction decideBandPress(const BandPress& press);

}  // namespace quorvel::app
