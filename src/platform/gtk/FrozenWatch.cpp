#include "platform/gtk/FrozenWatch.h"

#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <utility>

namespace nolva::platform::gtk {

namespace {

// What the engine's web processes are called in /proc.
constexpr const char* kWebProcessName = "WebKitWebProces";

}  // namespace

FrozenWatch::FrozenWatch(std::function<void()> suspect)
    : shared_(std::make_shared<Shared>(Shared{std::move(suspect)})), thread_([this] { Run(); }) {
  // Named, so that /proc and a debugger tell it from the engine's threads.
  pthread_setname_np(thread_.native_handle(), "nolva-frozen");
}

FrozenWatch::~FrozenWatch() {
  shared_->alive = false;  // a suspicion already on its way is dropped
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void FrozenWatch::Run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kFrozenLookInterval, [this] { return stop_; })) {
    lock.unlock();
    Look();
    lock.lock();
  }
}

void FrozenWatch::Look() {
  const auto now = std::chrono::steady_clock::now();
  // Busy through a whole interval: nearly all of it on a core.
  const auto interval = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK)) *
                        static_cast<std::uint64_t>(kFrozenLookInterval.count());
  std::map<pid_t, Track> tracks;
  bool say = false;
  for (const pid_t pid : DescendantsNamed(getpid(), kWebProcessName)) {
    Track track;
    track.last = LookAtMainThread(pid);
    if (track.last.state == 0) continue;  // ended meanwhile
    const auto before = tracks_.find(pid);
    const Track* previous = before != tracks_.end() ? &before->second : nullptr;
    const ThreadLook& look = track.last;
    const bool stopped = look.state == 'T' || look.state == 't';
    // Runnable (on a core or waiting for one, as a loop on a busy machine
    // is), or on a core for nearly all the interval since the last look.
    const bool busy =
        look.state == 'R' ||
        (previous != nullptr && (look.ticks - previous->last.ticks) * 10 >= interval * 9);
    track.busyLooks = busy && previous != nullptr ? previous->busyLooks + 1 : (busy ? 1 : 0);
    // Asleep outside its event loop at both looks, and not woken between.
    const bool held = previous != nullptr && look.outsideEventWait &&
                      previous->last.outsideEventWait && look.switches == previous->last.switches;
    track.suspect = stopped || track.busyLooks >= 2 || held;
    if (track.suspect) {
      const bool again = previous != nullptr && previous->suspect;
      if (!again || now - previous->said >= kFrozenSuspectAgain) {
        track.said = now;
        say = true;
      } else {
        track.said = previous->said;
      }
    }
    tracks.emplace(pid, track);
  }
  tracks_ = std::move(tracks);
  if (say) Say();
}

void FrozenWatch::Say() {
  // Hands the suspicion to the main loop; the only wake-up of the main
  // thread this watch causes.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto& shared = *static_cast<std::shared_ptr<Shared>*>(data);
        if (shared->alive) shared->suspect();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Shared>(shared_),
      [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
}

}  // namespace nolva::platform::gtk
