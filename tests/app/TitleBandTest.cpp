/*
 * Checks who gets a pointer press near the top of the window: the window, to move or maximize it,
 * or the page. The decision is a plain function of the press, so a table of presses and expected
 * actions covers it without a window. Band space reaches from 0 up to but not including 52: a
 * press at 51.9 moves the window, one at 52 goes to the page.
 */
#include <gtest/gtest.h>

#include "app/TitleBand.h"

using quorvel::app::BandAction;
using quorvel::app::BandPress;
using quorvel::app::decideBandPress;

TEST(TitleBand, Decisions) {
  // Rows that give five values leave the sixth to BandPress's own default; an explicit false there
  // turns the same press over to the page.
  struct Case {
    const char* what;
    BandPress press;
    BandAction expected;
  } cases[] = {
      {"empty band space", {10, 1, 1, false, false}, BandAction::moveWindow},
      {"top edge", {0, 1, 1, false, false}, BandAction::moveWindow},
      {"last band row", {51.9, 1, 1, false, false}, BandAction::moveWindow},
      {"double press on band space", {20, 1, 2, false, false}, BandAction::toggleMaximize},
      {"page control in band", {20, 1, 1, true, false}, BandAction::toPage},
      {"double press on page control", {20, 1, 2, true, false}, BandAction::toPage},
      {"at 52, below the band", {52, 1, 1, false, false}, BandAction::toPage},
      {"far below", {400, 1, 1, false, false}, BandAction::toPage},
      {"above the view", {-3, 1, 1, false, false}, BandAction::toPage},
      {"window control, page says not over", {20, 1, 1, false, true}, BandAction::toPage},
      {"window control, page says over", {20, 1, 1, true, true}, BandAction::toPage},
      {"secondary button", {20, 3, 1, false, false}, BandAction::toPage},
      {"middle button", {20, 2, 1, false, false}, BandAction::toPage},
      // The pointer arrived without moving: the report is from elsewhere.
      {"band space, report from elsewhere", {20, 1, 1, false, false, false}, BandAction::toPage},
      {"double press, report from elsewhere", {20, 1, 2, false, false, false}, BandAction::toPage},
  };
  for (const auto& c : cases) EXPECT_EQ(decideBandPress(c.press), c.expected) << c.what;
}
