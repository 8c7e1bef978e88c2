/*
 * Computes a monitor's work area by trimming its rectangle by each panel strip that shares a pixel
 * with it. WholeEdgeStrut turns bare edge widths into strips spanning the whole edge, so both
 * kinds of panel go through WorkAreaFromStruts alike.
 */
#include "WorkArea.h"

#include <algorithm>

namespace nolva {

namespace {

// Whether the strip [x0, x1) x [y0, y1) and `r` share a pixel.
bool Overlaps(int x0, int x1, int y0, int y1, platform::Rect r) {
  // An empty strip, such as a width of zero, never overlaps anything.
  return x0 < x1 && y0 < y1 && x0 < r.x + r.width && r.x < x1 && y0 < r.y + r.height && r.y < y1;
}

}  // namespace

Strut WholeEdgeStrut(int left, int right, int top, int bottom, int screenWidth, int screenHeight) {
  return {left, right,           top, bottom,         0, screenHeight - 1, 0, screenHeight - 1,
          0,    screenWidth - 1, 0,   screenWidth - 1};
}

platform::Rect WorkAreaFromStruts(platform::Rect monitor, int screenWidth, int screenHeight,
                                  const std::vector<Strut>& struts) {
  int x0 = monitor.x;
  int y0 = monitor.y;
  int x1 = monitor.x + monitor.width;
  int y1 = monitor.y + monitor.height;
  for (const Strut& s : struts) {
    if (Overlaps(0, s.left, s.leftStartY, s.leftEndY + 1, monitor)) x0 = std::max(x0, s.left);
    // The right strip is measured from the screen's right edge: on a 3840-wide screen, a right
    // strut of 30 covers [3810, 3840). A monitor at x 1920, width 1920, then ends at 3810.
    if (Overlaps(screenWidth - s.right, screenWidth, s.rightStartY, s.rightEndY + 1, monitor)) {
      x1 = std::min(x1, screenWidth - s.right);
    }
    if (Overlaps(s.topStartX, s.topEndX + 1, 0, s.top, monitor)) y0 = std::max(y0, s.top);
    if (Overlaps(s.bottomStartX, s.bottomEndX + 1, screenHeight - s.bottom, screenHeight,
                 monitor)) {
      y1 = std::min(y1, screenHeight - s.bottom);
    }
  }
  // Panels wider than the monitor leave an empty area on its far edge.
  x0 = std::min(x0, monitor.x + monitor.width);
  y0 = std::min(y0, monitor.y + monitor.height);
  // Widths and heights below zero become zero.
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

}  // namespace nolva
