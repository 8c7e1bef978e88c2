// A monitor's work area from the panels' reserved strips.
#include <gtest/gtest.h>

#include "WorkArea.h"

using nolva::Strut;
using nolva::WholeEdgeStrut;
using nolva::WorkAreaFromStruts;
using nolva::platform::Rect;

namespace {

// Two 1280x800 monitors side by side, the primary on the left.
constexpr Rect kPrimary{0, 0, 1280, 800};
// kSecond starts at x 1280, right after the primary; kWidth and kHeight are the whole screen the
// two make, and strut coordinates count across all of it.
constexpr Rect kSecond{1280, 0, 1280, 800};
constexpr int kWidth = 2560;
constexpr int kHeight = 800;

// Sets only the top strip: its thickness and the first and last x it covers, both inclusive as the
// cases use them (0 to 1279 is exactly the primary); every other field keeps Strut's default.
Strut Top(int size, int fromX, int toX) {
  Strut s;
  s.top = size;
  s.topStartX = fromX;
  s.topEndX = toX;
  return s;
}

Strut Bottom(int size, int fromX, int toX) {
  Strut s;
  s.bottom = size;
  s.bottomStartX = fromX;
  s.bottomEndX = toX;
  return s;
}

Strut Left(int size, int fromY, int toY) {
  Strut s;
  s.left = size;
  s.leftStartY = fromY;
  s.leftEndY = toY;
  return s;
}

Strut Right(int size, int fromY, int toY) {
  Strut s;
  s.right = size;
  s.rightStartY = fromY;
  s.rightEndY = toY;
  return s;
}

// Each expected Rect is x, y, width, height: a 48 px top panel on the primary gives {0, 48, 1280,
// 800 - 48 = 752}.
TEST(WorkAreaFromStruts, TakesOnlyTheStripsThatOverlapTheMonitor) {
  struct Case {
    const char* name;
    Rect monitor;
    std::vector<Strut> struts;
    Rect expected;
  };
  // Two strips on one edge give the widest, not their sum; in "panels on every edge" the right
  // panel lies at x 2510 to 2559 on the other monitor, so the width is 1280 - 40 = 1240 and the
  // height 800 - 20 - 30 = 750.
  const Case cases[] = {
      {"no panel", kPrimary, {}, kPrimary},
      {"a top panel on the other monitor only", kPrimary, {Top(48, 1280, 2559)}, kPrimary},
      {"the same panel, seen from its own monitor",
       kSecond,
       {Top(48, 1280, 2559)},
       {1280, 48, 1280, 752}},
      {"a top panel on this monitor", kPrimary, {Top(48, 0, 1279)}, {0, 48, 1280, 752}},
      {"a bottom panel across both", kPrimary, {Bottom(30, 0, 2559)}, {0, 0, 1280, 770}},
      {"a left panel on this monitor", kPrimary, {Left(60, 0, 799)}, {60, 0, 1220, 800}},
      // The right edge of the screen is the other monitor's.
      {"a right panel on the other monitor", kPrimary, {Right(60, 0, 799)}, kPrimary},
      {"a right panel, seen from its monitor", kSecond, {Right(60, 0, 799)}, {1280, 0, 1220, 800}},
      {"a strip ending one pixel before the monitor", kSecond, {Top(48, 0, 1279)}, kSecond},
      {"a strip reaching one pixel into the monitor",
       kSecond,
       {Top(48, 0, 1280)},
       {1280, 48, 1280, 752}},
      {"the widest of two panels on one edge",
       kPrimary,
       {Top(24, 0, 1279), Top(48, 100, 200)},
       {0, 48, 1280, 752}},
      {"panels on every edge",
       kPrimary,
       {Top(20, 0, 2559), Bottom(30, 0, 1279), Left(40, 0, 799), Right(50, 0, 799)},
       {40, 20, 1240, 750}},
      {"a whole-edge strut",
       kPrimary,
       {WholeEdgeStrut(0, 0, 48, 0, kWidth, kHeight)},
       {0, 48, 1280, 752}},
      {"a strip of no width", kPrimary, {Top(0, 0, 2559)}, kPrimary},
  };
  // All cases share one EXPECT_EQ, so SCOPED_TRACE labels any failure with its case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WorkAreaFromStruts(c.monitor, kWidth, kHeight, c.struts), c.expected);
  }
}

TEST(WorkAreaFromStruts, OneMonitorLosesEveryStrip) {
  // The screen is the monitor: the result is the window manager's own
  // _NET_WORKAREA (here openbox's with a 48 px panel on each side in turn).
  const Rect screen{0, 0, 1280, 800};
  // The results show WholeEdgeStrut's first four arguments acting as left, right, top and bottom:
  // 48 in the fourth takes the bottom.
  EXPECT_EQ(WorkAreaFromStruts(screen, 1280, 800, {WholeEdgeStrut(0, 0, 0, 48, 1280, 800)}),
            (Rect{0, 0, 1280, 752}));
  EXPECT_EQ(WorkAreaFromStruts(screen, 1280, 800, {WholeEdgeStrut(48, 0, 0, 0, 1280, 800)}),
            (Rect{48, 0, 1232, 800}));
  // A 900 px top strip on an 800 px screen puts y at 800 and clamps the height to 0.
  EXPECT_EQ(WorkAreaFromStruts(screen, 1280, 800, {WholeEdgeStrut(0, 0, 900, 0, 1280, 800)}),
            (Rect{0, 800, 1280, 0}))
      << "a panel taller than the screen leaves nothing, and nothing negative";
}

}  // namespace
