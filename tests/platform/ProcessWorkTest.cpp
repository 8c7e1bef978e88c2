// The evidence of a starting engine's work: the CPU time of this process's
// descendants, read from /proc.
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/ProcessWork.h"

using nolva::platform::gtk::Descendants;
using nolva::platform::gtk::DescendantsWork;
using nolva::platform::gtk::EndStoppedEngineHelpers;
using nolva::platform::gtk::LookAtMainThread;
using nolva::platform::gtk::ParseReadChars;
using nolva::platform::gtk::ParseStatTimes;

namespace {

TEST(ProcessWork, ReadsTheTimesWhateverTheProgramIsNamed) {
  struct Case {
    const char* line;
    std::uint64_t self;
    std::uint64_t reaped;
  };
  const Case cases[] = {
      {"42 (WebKitWebProces) S 1 42 42 0 -1 4194560 900 0 0 0 17 5 2 1 20 0 9 0 100 0", 22, 3},
      // A name with blanks and parentheses of its own.
      {"42 (a) b (c) R 1 42 42 0 -1 0 0 0 0 0 7 0 0 4 20 0 1 0 100 0", 7, 4},
      {"42 (cut short) S 1 42", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    const auto times = ParseStatTimes(c.line);
    EXPECT_EQ(times.self, c.self) << c.line;
    EXPECT_EQ(times.reaped, c.reaped) << c.line;
  }
}

// A child that starts a grandchild burning `burn` of CPU, reaps it, tells
// the test and then sleeps.
pid_t StartTree(int report, std::chrono::milliseconds burn) {
  const pid_t child = fork();
  if (child != 0) return child;
  const pid_t grandchild = fork();
  if (grandchild == 0) {
    const std::clock_t end = std::clock() + burn.count() * CLOCKS_PER_SEC / 1000;
    while (std::clock() < end) {
    }
    _exit(0);
  }
  waitpid(grandchild, nullptr, 0);
  if (write(report, "x", 1) != 1) _exit(1);
  pause();
  _exit(0);
}

// Whether `pid` is asleep (state S in /proc/PID/stat).
bool SleepingIn(pid_t pid) {
  g_autofree char* stat = nullptr;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (!g_file_get_contents(path.c_str(), &stat, nullptr, nullptr)) return false;
  const std::string line(stat);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close, 4, ") S ") == 0;
}

TEST(ProcessWork, CountsTheDescendantsWorkRunningAndEndedAndNothingWhileTheySleep) {
  const long tick = sysconf(_SC_CLK_TCK);
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  const std::uint64_t before = DescendantsWork(getpid());
  const pid_t child = StartTree(done[1], std::chrono::milliseconds(500));

  // While the grandchild burns, the figure grows.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (DescendantsWork(getpid()) < before + static_cast<std::uint64_t>(tick / 10) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(DescendantsWork(getpid()), before + static_cast<std::uint64_t>(tick / 10))
      << "waited 60 s for a grandchild's CPU time to show";

  // Once it ended, its time stays counted (its parent reaped it); while
  // the child only sleeps, nothing changes.
  char byte = 0;
  ASSERT_EQ(read(done[0], &byte, 1), 1) << "the child reaped its grandchild";
  // And went to sleep in pause(): its state in /proc is S.
  const auto asleep = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!SleepingIn(child) && std::chrono::steady_clock::now() < asleep) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(SleepingIn(child)) << "waited 60 s for the child to sleep in pause()";
  const std::uint64_t ended = DescendantsWork(getpid());
  EXPECT_GE(ended, before + static_cast<std::uint64_t>(tick * 4 / 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(DescendantsWork(getpid()), ended);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(done[0]);
  close(done[1]);
}

volatile bool spinning = true;
int heldPipe[2];  // never written to

// What a look at a process's main thread tells apart: asleep in an event
// loop's wait (an idle page), asleep elsewhere (a thread held by a request
// never answered), running, stopped.
TEST(ProcessWork, TellsAMainThreadIdleInItsEventWaitFromOneHeldRunningOrStopped) {
  struct Case {
    const char* name;
    void (*body)();
    bool stop;
    bool (*seen)(const nolva::platform::gtk::ThreadLook&);
  };
  const Case cases[] = {
      {"waiting in poll", [] { poll(nullptr, 0, -1); }, false,
       [](const auto& l) { return l.state == 'S' && !l.outsideEventWait; }},
      {"held outside its event wait",
       [] {
         char byte = 0;
         static_cast<void>(read(heldPipe[0], &byte, 1));
       },
       false,
       [](const auto& l) { return l.state == 'S' && l.outsideEventWait; }},
      {"running", [] { while (spinning) {} }, false,
       [](const auto& l) { return l.state == 'R' && !l.outsideEventWait; }},
      {"stopped", [] { pause(); }, true,
       [](const auto& l) { return (l.state == 'T' || l.state == 't') && !l.outsideEventWait; }},
  };
  ASSERT_EQ(pipe(heldPipe), 0);
  for (const Case& c : cases) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      c.body();
      _exit(0);
    }
    if (c.stop) kill(child, SIGSTOP);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!c.seen(LookAtMainThread(child)) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto look = LookAtMainThread(child);
    EXPECT_TRUE(c.seen(look)) << c.name << ": waited 60 s, last seen state '" << look.state
                              << "', outside its event wait " << look.outsideEventWait;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(LookAtMainThread(child).state, 0) << c.name << ": gone";
  }
  close(heldPipe[0]);
  close(heldPipe[1]);
}

TEST(ProcessWork, ReadsTheBytesReadOfAnIoText) {
  const struct {
    const char* io;
    std::optional<std::uint64_t> rchar;
  } cases[] = {
      {"rchar: 123456\nwchar: 7\nsyscr: 3\n", 123456},
      {"wchar: 7\nrchar: 0\n", 0},
      {"wchar: 7\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseReadChars(c.io), c.rchar) << c.io;
}

// The state letter of /proc/PID/stat; nothing once it is gone.
char StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

bool StoppedNow(pid_t pid) {
  return StateOf(pid) == 'T';
}

// Still there and not a zombie.
bool Running(pid_t pid) {
  const char state = StateOf(pid);
  return state != '\0' && state != 'Z';
}

// A child started as the engine's helper is (a script naming it), which
// starts a process of its own.
pid_t StartHelper() {
  const pid_t helper = fork();
  if (helper == 0) {
    execl("/bin/sh", "sh", "-c", "sleep 1000 & wait", "/engine/WebKitWebProcess", nullptr);
    _exit(127);
  }
  return helper;
}

// The helper's own process, once it started it.
pid_t OwnOf(pid_t helper) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<pid_t> below;
  while ((below = Descendants(helper)).empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return below.empty() ? 0 : below.front();
}

// Ended by SIGKILL, and its own process too, which another parent got.
void ExpectEnded(pid_t helper, pid_t own) {
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Running(own) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(Running(own)) << "waited 60 s for the helper's own process to end";
}

TEST(ProcessWork, EndsTheEnginesStoppedHelpersWithWhatTheyStartedAndNothingElse) {
  // A stopped helper, a running one, and a child that is no helper (a
  // browser a link opened, say).
  const pid_t stopped = StartHelper();
  const pid_t running = StartHelper();
  const pid_t other = fork();
  if (other == 0) {
    pause();
    _exit(0);
  }
  const pid_t stoppedOwn = OwnOf(stopped);
  const pid_t runningOwn = OwnOf(running);
  ASSERT_NE(stoppedOwn, 0) << "waited 60 s for the helper to start its own process";
  ASSERT_NE(runningOwn, 0) << "waited 60 s for the helper to start its own process";
  kill(stopped, SIGSTOP);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!StoppedNow(stopped) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(StoppedNow(stopped)) << "waited 60 s for the helper to stop";

  // Only what cannot end by itself.
  EndStoppedEngineHelpers(getpid());
  ExpectEnded(stopped, stoppedOwn);
  EXPECT_TRUE(Running(running) && Running(runningOwn)) << "a running helper ends by itself";
  EXPECT_TRUE(Running(other)) << "no helper: left alone";

  for (const pid_t pid : {running, runningOwn, other}) kill(pid, SIGKILL);
  waitpid(running, nullptr, 0);
  waitpid(other, nullptr, 0);
}

}  // namespace
