// Finds a web process that may have stopped answering while nobody touches
// the page: WebKitGTK asks the web process for an answer only when it hands
// it input or a load. A thread of its own looks at the main thread of each
// of the engine's web processes in /proc now and then, and wakes the
// program's main thread only on a suspicion; the page is never touched,
// and an idle page costs the main thread nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/gtk/ProcessWork.h"

namespace nolva::platform::gtk {

// How often the web processes are looked at.
inline constexpr std::chrono::seconds kFrozenLookInterval{2};
// A process that stays suspect is said so again after this, not sooner.
inline constexpr std::chrono::seconds kFrozenSuspectAgain{10};

class FrozenWatch {
 public:
  // `suspect` runs on the main thread (the default main context's) each
  // time a web process below this process is found suspect: stopped, its
  // main thread running at two looks in a row, or asleep outside its event
  // loop's wait for a whole look's interval (a synchronous request never
  // answered). It is only a suspicion: the page itself must be asked.
  explicit FrozenWatch(std::function<void()> suspect);
  ~FrozenWatch();
  FrozenWatch(const FrozenWatch&) = delete;
  FrozenWatch& operator=(const FrozenWatch&) = delete;

 private:
  struct Shared {
    std::function<void()> suspect;
    bool alive = true;  // the main thread's only
  };
  struct Track {
    ThreadLook last;
    int busyLooks = 0;
    bool suspect = false;
    std::chrono::steady_clock::time_point said{};
  };
  void Run();
  void Look();
  void Say();

  std::shared_ptr<Shared> shared_;
  std::map<pid_t, Track> tracks_;  // the watcher thread's only
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace nolva::platform::gtk
