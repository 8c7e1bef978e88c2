/*
 * Sets two environment variables, from the process environment and the render nodes present, that
 * the engine's processes inherit. ChooseRendering snapshots environ as strings. It turns off the
 * DMA-BUF renderer only when no render node is usable and no WEBKIT_ rendering variable is set. It
 * points Mesa's shader cache at the program's own cache folder unless a Mesa cache variable is
 * already present. Both setenv calls pass an overwrite flag of 0, so any value already set is
 * kept.
 */
#include "platform/gtk/Rendering.h"

#include <glib.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/gtk/GtkWebBrowser.h"

extern char** environ;

namespace nolva::platform::gtk {

namespace {

// WebKitGTK's variables that choose how it renders: compositing, the DMA-BUF
// renderer and its buffers, Skia's painting, the device and EGL it uses.
bool IsRenderingVariable(std::string_view name) {
  // The kinds match anywhere after the prefix. For example, "WEBKIT_DISABLE_COMPOSITING_MODE"
  // matches on "COMPOSITING", while "WEBKIT_INSPECTOR_SERVER" matches none.
  if (!name.starts_with("WEBKIT_")) return false;
  constexpr std::array<std::string_view, 6> kinds = {"COMPOSITING", "DMABUF", "SKIA",
                                                     "RENDER",      "EGL",    "GBM"};
  for (const auto kind : kinds) {
    if (name.find(kind) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool ChooseSoftwareRendering(const std::vector<std::string>& environment, bool renderNode) {
  // A usable render node decides the case before the environment is looked at.
  if (renderNode) return false;
  for (const auto& entry : environment) {
    const std::string_view text(entry);
    // An entry without '=' is taken whole as its name, because find returns npos and substr then
    // keeps everything.
    if (IsRenderingVariable(text.substr(0, text.find('=')))) return false;
  }
  return true;
}

std::optional<std::string> ShaderCacheFolder(const std::vector<std::string>& environment,
                                             const std::string& ownCache) {
  for (const auto& entry : environment) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    // Presence alone counts, so even an empty value keeps the driver's own choice.
    if (name == "MESA_SHADER_CACHE_DIR" || name == "MESA_GLSL_CACHE_DIR" ||
        name == "MESA_SHADER_CACHE_DISABLE" || name == "MESA_GLSL_CACHE_DISABLE") {
      return std::nullopt;
    }
  }
  return ownCache;
}

bool HasRenderNode(const std::string& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entry(folder, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    if (!entry->path().filename().string().starts_with("renderD")) continue;
    // A node that is present but cannot be opened for both reading and writing does not count. An
    // unreadable folder also yields false, which leads to software rendering.
    if (access(entry->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

void ChooseRendering() {
  std::vector<std::string> environment;
  // The snapshot is taken before either setenv, so both checks see the environment as the process
  // started with it.
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  if (ChooseSoftwareRendering(environment, HasRenderNode())) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  }
  // The driver adds a folder of its own (mesa_shader_cache) below this one.
  g_autofree char* ownCache =
      g_build_filename(g_get_user_cache_dir(), WebViewEnvironment{}.userDataFolderName, nullptr);
  if (const auto folder = ShaderCacheFolder(environment, ownCache)) {
    setenv("MESA_SHADER_CACHE_DIR", folder->c_str(), 0);
  }
}

}  // namespace nolva::platform::gtk
