// The engine's rendering chosen at start-up from what the machine has, never
// against what the user's environment chose.
#include <gtest/gtest.h>
#include <glib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gtk/Rendering.h"

namespace fs = std::filesystem;
using nolva::platform::gtk::ChooseSoftwareRendering;
using nolva::platform::gtk::HasRenderNode;
using nolva::platform::gtk::ShaderCacheFolder;

namespace {

// Software rendering is chosen only when there is no render node and none of the listed rendering
// variables is present. A variable counts by its exact name before '=' and whatever its value,
// even an empty one.
TEST(Rendering, SoftwareOnlyWithoutARenderNodeAndWhereTheUserChoseNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    bool renderNode;
    bool expected;
  };
  // Decoys: names that only end in a rendering variable's name, or hold one inside their value,
  // must not count as the user's choice.
  const std::vector<std::string> session = {"HOME=/home/u", "DISPLAY=:0", "WEBKIT_DEBUG=Network",
                                            "NOT_WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                            "NOTE=WEBKIT_DISABLE_DMABUF_RENDERER=0"};
  // Each case is the plain session plus one entry, so the outcome can only come from that entry.
  auto with = [&](const std::string& entry) {
    auto environment = session;
    environment.push_back(entry);
    return environment;
  };
  const Case cases[] = {
      {"no GPU, nothing chosen", session, false, true},
      {"nothing at all", {}, false, true},
      {"a GPU", session, true, false},
      {"the renderer kept on by the user", with("WEBKIT_DISABLE_DMABUF_RENDERER=0"), false, false},
      {"the renderer turned off by the user", with("WEBKIT_DISABLE_DMABUF_RENDERER=1"), false,
       false},
      {"an empty choice is a choice", with("WEBKIT_DISABLE_DMABUF_RENDERER="), false, false},
      {"compositing off", with("WEBKIT_DISABLE_COMPOSITING_MODE=1"), false, false},
      {"compositing forced", with("WEBKIT_FORCE_COMPOSITING_MODE=1"), false, false},
      {"the renderer forced", with("WEBKIT_FORCE_DMABUF_RENDERER=1"), false, false},
      {"shared memory buffers", with("WEBKIT_DMABUF_RENDERER_FORCE_SHM=1"), false, false},
      {"Skia on the CPU", with("WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"), false, false},
      {"a device named", with("WEBKIT_WEB_RENDER_DEVICE_FILE=/dev/dri/renderD129"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseSoftwareRendering(c.environment, c.renderNode), c.expected);
  }
}

// The program's own folder is returned unless the user set any of the four Mesa cache variables,
// in which case nullopt leaves the driver's choice alone.
TEST(Rendering, TheDriversShaderCacheIsTheProgramsUnlessTheUserChose) {
  const std::string own = "/home/u/.cache/Nolva.WebView2";
  const std::vector<std::string> session = {"HOME=/home/u", "XDG_CACHE_HOME=/home/u/.cache",
                                            "NOTE=MESA_SHADER_CACHE_DIR=/x"};
  EXPECT_EQ(ShaderCacheFolder(session, own), own);
  // The value plays no part: a path, "true" and "1" all mean the user chose.
  for (const char* chosen : {"MESA_SHADER_CACHE_DIR=/fast", "MESA_GLSL_CACHE_DIR=/old",
                             "MESA_SHADER_CACHE_DISABLE=true", "MESA_GLSL_CACHE_DISABLE=1"}) {
    SCOPED_TRACE(chosen);
    auto environment = session;
    environment.emplace_back(chosen);
    EXPECT_EQ(ShaderCacheFolder(environment, own), std::nullopt);
  }
}

// Only a file named like renderD128 counts. An empty folder, a missing folder and card0 alone all
// give false rather than an error.
TEST(Rendering, ARenderNodeIsARenderDeviceInTheFolder) {
  g_autofree char* made = g_dir_make_tmp("nolva-dri-XXXXXX", nullptr);
  const fs::path dri = made;
  EXPECT_FALSE(HasRenderNode(dri.string())) << "an empty folder";
  EXPECT_FALSE(HasRenderNode((dri / "missing").string())) << "no folder";
  std::ofstream(dri / "card0") << "";
  EXPECT_FALSE(HasRenderNode(dri.string())) << "a display device alone";
  std::ofstream(dri / "renderD128") << "";
  fs::permissions(dri / "renderD128", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(HasRenderNode(dri.string()));
  // g_autofree frees the folder's name string, and this call removes the folder with its files.
  fs::remove_all(dri);
}

}  // namespace
