/*
 * Picks the primary monitor's work area and docks a window flush against its right edge.
 */
#include "Dock.h"

#include <algorithm>

namespace nolva {

platform::Rect PrimaryWorkArea(const std::vector<platform::Monitor>& monitors) {
  for (const auto& monitor : monitors) {
    if (monitor.primary) return monitor.workArea;
  }
  return monitors.empty() ? platform::Rect{} : monitors.front().workArea;
}

platform::Rect DockRect(platform::Rect workArea, int outerWidth) {
  const int width = std::min(outerWidth, workArea.width);
  // Work area x 0, width 1920, outerWidth 400: x is 1520, width 400.
  return {workArea.x + workArea.width - width, workArea.y, width, workArea.height};
}

}  // namespace nolva
