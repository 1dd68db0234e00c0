/*
 * Rules presses out one test at a time; what survives moves the window, even a count of 3, since
 * only 2 toggles maximisation.
 */
#include "app/TitleBand.h"

namespace quorvel::app {

BandAction decideBandPress(const BandPress& press) {
  if (press.onShellControl || press.button != 1) return BandAction::toPage;
  if (press.y < 0 || press.y >= kBandHeight) return BandAction::toPage;
  if (press.overControl || !press.reportHere) return BandAction::toPage;
  return press.count == 2 ? BandAction::toggleMaximize : BandAction::moveWindow;
}

}  // namespace quorvel::app
