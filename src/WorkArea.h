// A monitor's work area from the panels' reserved strips. Where the window
// manager publishes one work area for the whole screen only, a panel on one
// monitor shrinks it on every monitor; the strips themselves say which
// monitor they take space from.
#pragma once

#include <vector>

#include "platform/Platform.h"

namespace nolva {

// What a panel reserves along the screen's edges (_NET_WM_STRUT_PARTIAL), in
// pixels from each edge of the whole screen, and the span of each strip
// along its edge (first and last pixel, both included).
struct Strut {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  int leftStartY = 0;
  int leftEndY = 0;
  int rightStartY = 0;
  int rightEndY = 0;
  int topStartX = 0;
  int topEndX = 0;
  int bottomStartX = 0;
  int bottomEndX = 0;
};

// A panel that gives only the widths (_NET_WM_STRUT): each strip spans its
// whole edge.
Strut WholeEdgeStrut(int left, int right, int top, int bottom, int screenWidth, int screenHeight);

// `monitor` (its whole area) less the strips of `struts` that overlap it, on
// a screen of `screenWidth` x `screenHeight`.
platform::Rect WorkAreaFromStruts(platform::Rect monitor, int screenWidth, int screenHeight,
                                  const std::vector<Strut>& struts);

}  // namespace nolva
