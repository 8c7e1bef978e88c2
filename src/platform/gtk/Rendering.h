// How the engine renders the chat: chosen once at start-up, from what the
// machine has, before GTK or WebKitGTK start.
#pragma once

#include <string>
#include <vector>

namespace nolva::platform::gtk {

// Whether the engine's DMA-BUF renderer is turned off (its software path
// kept): only where the machine has no render node it may use, so that the
// renderer would load Mesa's EGL and its LLVM rasteriser for nothing, and
// never where the user's environment (`NAME=value` entries) already says how
// the engine renders.
bool ChooseSoftwareRendering(const std::vector<std::string>& environment, bool renderNode);

// Whether `folder` holds a GPU render node (renderD*) this user may open.
bool HasRenderNode(const std::string& folder = "/dev/dri");

// Applies the choice to this process's environment, which the engine's
// processes inherit. Call before any thread starts.
void ChooseRendering();

}  // namespace nolva::platform::gtk
