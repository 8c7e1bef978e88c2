// The engine check against stand-in helpers: shell scripts that behave like a
// working helper (report on the pid socket, leave when the connection
// closes), or like broken ones.
#include <dlfcn.h>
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

// A helper of the system's own format is checked by the dynamic loader, not
// run: cheap, and still every file it needs must be there. A file the kernel
// cannot start is broken and never run: GLib's spawn would hand it to the
// shell, which would take its bytes for commands.
TEST_F(EngineProbeTest, AProgramHelperIsCheckedWithoutRunningIt) {
  const fs::path ran = dir_ / "ran";
  const std::string commands = "\ntouch '" + ran.string() + "'\n";
  auto file = [&](const char* name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  std::string head(64, '\0');
  std::ifstream("/bin/true", std::ios::binary).read(head.data(), 64);
  struct Case {
    const char* name;
    std::string helper;
    Result expected;
  };
  const Case cases[] = {
      {"a program that would not even report", "/bin/true", Result::Ready},
      {"a library it needs is missing", NOLVA_NEEDS_GONE, Result::Broken},
      {"cut short", file("truncated", head + commands), Result::Broken},
      {"the magic and a line of commands", file("magic", "\x7f" "ELF" + commands),
       Result::Broken},
      {"no interpreter line", file("plain", commands), Result::Broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineProbe probe({c.helper}, {}, "");
    EXPECT_EQ(Await(probe), c.expected);
    EXPECT_FALSE(fs::exists(ran)) << "the helper's bytes were run as commands";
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
  // The helper may be reaped between the open and the read of its stat file:
  // that read fails (ESRCH), which an istreambuf_iterator would throw.
  auto alive = [&] {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    g_autofree char* text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) return false;
    return std::string(text).find(") Z ") == std::string::npos;
  };
  while (alive() && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  EXPECT_FALSE(alive());
}

TEST(HelperFoldersNamedIn, AreTheAbsolutePathsOfTheHelperFolderAmongTheStrings) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"Debian's",
       "\0abc\0/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1\0xyz\0"s,
       {"/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1"}},
      {"a libexec layout, at the very start",
       "/usr/libexec/webkit2gtk-4.1\0"s,
       {"/usr/libexec/webkit2gtk-4.1"}},
      {"twice, and another",
       "\0/a/webkit2gtk-4.1\0/b/webkit2gtk-4.1\0/a/webkit2gtk-4.1\0"s,
       {"/a/webkit2gtk-4.1", "/b/webkit2gtk-4.1"}},
      {"folders below it and other names",
       "\0/usr/lib/webkit2gtk-4.1/injected-bundle/\0/usr/share/webkit2gtk-4.10\0"
       "/usr/lib/webkit2gtk-4.1x\0"s,
       {}},
      {"not a path", "\0lib/webkit2gtk-4.1\0\x01/x/webkit2gtk-4.1\0"s, {}},
      {"not ended", "\0/usr/lib/webkit2gtk-4.1"s, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nolva::platform::gtk::HelperFoldersNamedIn(c.data), c.expected);
  }
}

TEST_F(EngineProbeTest, HelperFolderIsTheFirstCandidateHoldingTheWebProcess) {
  // Layouts under the test's folder: each candidate holds a web process or not.
  auto folder = [&](const std::string& path, bool helper) {
    fs::create_directories(dir_ / path.substr(1));
    if (helper) std::ofstream(dir_ / path.substr(1) / "WebKitWebProcess") << "";
    return (dir_ / path.substr(1)).string();
  };
  const std::string named = folder("/named/webkit2gtk-4.1", true);
  const std::string namedEmpty = folder("/named-empty/webkit2gtk-4.1", false);
  const std::string library = (dir_ / "lib64/libwebkit2gtk-4.1.so.0").string();
  const std::string buildTime = folder("/build/webkit2gtk-4.1", true);
  const std::string nowhere = (dir_ / "nowhere").string();
  struct Case {
    const char* name;
    std::vector<std::string> layout;  // folders that hold a web process
    std::vector<std::string> named;
    std::string build;
    std::string expected;
  };
  const std::string beside = (dir_ / "lib64/webkit2gtk-4.1").string();
  const std::string libexec = (dir_ / "libexec/webkit2gtk-4.1").string();
  const Case cases[] = {
      {"the one the library names", {"/lib64/webkit2gtk-4.1"}, {named}, buildTime, named},
      {"a named one without helpers is passed over",
       {"/lib64/webkit2gtk-4.1"},
       {namedEmpty},
       buildTime,
       beside},
      {"beside the library (Debian)",
       {"/lib64/webkit2gtk-4.1", "/libexec/webkit2gtk-4.1"},
       {},
       buildTime,
       beside},
      {"libexec beside the library's folder", {"/libexec/webkit2gtk-4.1"}, {}, buildTime, libexec},
      {"the build machine's", {}, {namedEmpty}, buildTime, buildTime},
      {"nowhere: unknown", {}, {namedEmpty}, nowhere, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "lib64");
    fs::remove_all(dir_ / "libexec");
    for (const auto& path : c.layout) folder(path, true);
    EXPECT_EQ(nolva::platform::gtk::HelperFolderFor(library, c.named, c.build), c.expected);
  }
  // A library with no absolute path has no folder beside it.
  EXPECT_EQ(nolva::platform::gtk::HelperFolderFor("libwebkit2gtk-4.1.so.0", {}, nowhere), "");
}

TEST(LoadedEngine, IsFoundByNameAndNamesTheFolderItStartsItsHelpersFrom) {
  // Loaded as the program loads it (this test uses no WebKit function).
  void* webkit = dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(webkit, nullptr) << dlerror();
  const auto engine = nolva::platform::gtk::FindLoadedEngine();
  EXPECT_NE(engine.webkit.find("/libwebkit2gtk-4.1.so"), std::string::npos) << engine.webkit;
  ASSERT_EQ(engine.libraries.size(), 2u);
  EXPECT_NE(engine.libraries[1].find("/libjavascriptcoregtk-4.1.so"), std::string::npos);
  ASSERT_FALSE(engine.named.empty());
  for (const auto& folder : engine.named) {
    EXPECT_TRUE(fs::exists(folder + "/WebKitWebProcess")) << folder;
  }
  EXPECT_EQ(nolva::platform::gtk::HelperFolderFor(engine.webkit, engine.named, ""),
            engine.named.front());
}

TEST(EngineProbe, WithNoHelpersToCheckIsReadyAtOnce) {
  EngineProbe probe({}, {}, "");
  EXPECT_EQ(probe.result(), Result::Ready);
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

  // A changed library (here: its times) means checking again; a probe that
  // is still around knows it changed.
  {
    EngineProbe before({helper}, {library}, Memory());
    EXPECT_FALSE(before.Changed());
    const auto later = fs::last_write_time(library) + std::chrono::seconds(1);
    fs::last_write_time(library, later);
    EXPECT_TRUE(before.Changed());
    const auto probe = before.Again();
    EXPECT_EQ(Await(*probe), Result::Ready);
    EXPECT_FALSE(probe->Changed());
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
