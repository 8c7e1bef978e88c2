// The engine check against stand-in helpers: shell scripts that behave like a
// working helper (report on the pid socket, leave when the connection
// closes), or like broken ones.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/gtk/EngineProbe.h"

namespace fs = std::filesystem;
using nolva::platform::gtk::EngineProbe;
using nolva::platform::gtk::HelperFolderFor;
using Result = EngineProbe::Result;

namespace {

class EngineProbeTest : public testing::Test {
 protected:
  EngineProbeTest() {
    g_autofree char* dir = g_dir_make_tmp("nolva-probe-XXXXXX", nullptr);
    dir_ = dir;
  }
  ~EngineProbeTest() override { fs::remove_all(dir_); }

  // A helper script; every start is logged to runs.log.
  std::string Helper(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> '" << (dir_ / "runs.log").string() << "'\n"
                        << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  int Runs() const {
    std::ifstream log(dir_ / "runs.log");
    int lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
  }

  std::string Memory() const { return (dir_ / "cache" / "engine-checked").string(); }

  // Runs the main loop until the probe settles or `limit` passes.
  static Result Await(EngineProbe& probe,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (probe.result() == Result::Pending && std::chrono::steady_clock::now() < end) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    return probe.result();
  }

  fs::path dir_;
};

// Reports like a working helper and stays until its connection closes.
constexpr const char* kWorking = "printf x >&4\nread -r line <&3\nexit 0";

TEST_F(EngineProbeTest, TellsWorkingFromBrokenHelpers) {
  struct Case {
    const char* name;
    std::string body;  // empty: no such file
    Result expected;
  };
  const Case cases[] = {
      {"working", kWorking, Result::Ready},
      {"exits at once", "exit 0", Result::Broken},
      {"crashes", "kill -SEGV $$", Result::Broken},
      {"missing", "", Result::Broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string good = Helper("good", kWorking);
    const std::string other =
        c.body.empty() ? (dir_ / "missing").string() : Helper("other", c.body);
    EngineProbe probe({good, other}, {}, "");
    EXPECT_EQ(Await(probe), c.expected);
  }
}

TEST_F(EngineProbeTest, AHelperThatNeverReportsLeavesItPendingAndIsEndedWithTheProbe) {
  const std::string hung =
      Helper("hung", "echo $$ > '" + (dir_ / "pid").string() + "'\nexec sleep 60");
  int pid = 0;
  {
    EngineProbe probe({hung}, {}, "");
    EXPECT_EQ(Await(probe, std::chrono::milliseconds(500)), Result::Pending);
    std::ifstream(dir_ / "pid") >> pid;
    ASSERT_GT(pid, 0);
  }
  // Killed with the probe: gone (or a zombie about to be reaped) soon after.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    return !text.empty() && text.find(") Z ") == std::string::npos;
  };
  while (alive() && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  EXPECT_FALSE(alive());
}

TEST(HelperFolder, IsBesideTheLoadedLibraryElseTheBuildTimeOne) {
  const std::string fallback = "/build/machine/lib/webkit2gtk-4.1";
  struct Case {
    const char* library;
    std::string expected;
  };
  const Case cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0",
       "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1"},
      {"/opt/webkit/lib/libwebkit2gtk-4.1.so.0.19.5", "/opt/webkit/lib/webkit2gtk-4.1"},
      {"/libwebkit2gtk-4.1.so.0", "/webkit2gtk-4.1"},
      {"libwebkit2gtk-4.1.so.0", fallback},
      {"lib/libwebkit2gtk-4.1.so.0", fallback},
      {"", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    EXPECT_EQ(HelperFolderFor(c.library, fallback), c.expected);
  }
}

TEST_F(EngineProbeTest, AWorkingEngineIsRememberedUntilAFileOfItChanges) {
  const std::string helper = Helper("helper", kWorking);
  const std::string library = Helper("library", "");
  {
    EngineProbe probe({helper}, {library}, Memory());
    EXPECT_EQ(Await(probe), Result::Ready);
  }
  EXPECT_EQ(Runs(), 1);
  {
    EngineProbe probe({helper}, {library}, Memory());
    EXPECT_EQ(probe.result(), Result::Ready);  // at once, not started again
  }
  EXPECT_EQ(Runs(), 1);

  // A changed library (here: its times) means checking again.
  const auto later = fs::last_write_time(library) + std::chrono::seconds(1);
  fs::last_write_time(library, later);
  {
    EngineProbe probe({helper}, {library}, Memory());
    EXPECT_EQ(Await(probe), Result::Ready);
  }
  EXPECT_EQ(Runs(), 2);

  // A broken helper under the same name is checked, and forgotten as working.
  fs::remove(helper);
  Helper("helper", "exit 1");
  {
    EngineProbe probe({helper}, {library}, Memory());
    EXPECT_EQ(Await(probe), Result::Broken);
  }
  EXPECT_FALSE(fs::exists(Memory()));
}

}  // namespace
