// Where the window goes: docked on the right of the primary monitor.
#pragma once

#include <vector>

#include "platform/Platform.h"

namespace nolva {

// The primary monitor's work area; the first monitor's where none is marked
// primary, and an empty rectangle where there is no monitor at all.
platform::Rect PrimaryWorkArea(const std::vector<platform::Monitor>& monitors);

// Outer frame of a window `outerWidth` wide, docked against the right edge of
// `workArea` and spanning it from top to bottom; never wider than the work
// area, so that none of it is off screen.
platform::Rect DockRect(platform::Rect workArea, int outerWidth);

}  // namespace nolva
