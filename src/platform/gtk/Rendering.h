// How the engine renders the chat: chosen once at start-up, from what the
// machine has, before GTK or WebKitGTK start.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nolva::platform::gtk {

// Whether the engine's DMA-BUF renderer is turned off (its software path
// kept): only where the machine has no render node it may use, so that the
// renderer would load Mesa's EGL and its LLVM rasteriser for nothing, and
// never where the user's environment (`NAME=value` entries) already says how
// the engine renders.
bool ChooseSoftwareRendering(const std::vector<std::string>& environment, bool renderNode);

// Where the graphics driver keeps the shaders it compiled for the engine:
// the program's own cache folder `ownCache`, not the user's shared one, so
// that nothing of the program's is left outside its folders; nothing (the
// driver's choice kept) where the user's environment already says where, or
// that it keeps none.
std::optional<std::string> ShaderCacheFolder(const std::vector<std::string>& environment,
                                             const std::string& ownCache);

// Whether `folder` holds a GPU render node (renderD*) this user may open.
bool HasRenderNode(const std::string& folder = "/dev/dri");

// Applies the choice to this process's environment, which the engine's
// processes inherit. Call before any thread starts.
void ChooseRendering();

}  // namespace nolva::platform::gtk
