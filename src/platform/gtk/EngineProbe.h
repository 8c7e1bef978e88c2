// Finds out whether the web engine's helper processes can start, before
// WebKit is asked to start them: WebKit aborts the whole program when a helper
// is missing, not executable or dies at once.
//
// Each helper is started the way WebKit starts it, with a connection socket
// and a socket on which a healthy helper reports its process id as soon as it
// runs. A report means the helper works (it exits again once both sockets are
// closed); end of file or a failed spawn means it does not; a helper that
// neither reports nor dies leaves the probe pending.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nolva::platform::gtk {

class EngineProbe {
 public:
  enum class Result { Pending, Ready, Broken };

  // Starts probing every helper at once; the result arrives through the
  // default main context.
  explicit EngineProbe(const std::vector<std::string>& helpers);
  ~EngineProbe();
  EngineProbe(const EngineProbe&) = delete;
  EngineProbe& operator=(const EngineProbe&) = delete;

  Result result() const { return result_; }
  // `done` runs once the result is known, if it is not yet.
  void OnResult(std::function<void(Result)> done) { done_ = std::move(done); }

 private:
  struct Helper {
    EngineProbe* owner = nullptr;
    GSubprocess* process = nullptr;
    int ipcFd = -1;
    int pidFd = -1;
    guint watch = 0;
    bool reported = false;
  };

  static gboolean OnPidSocket(gint fd, GIOCondition condition, gpointer data);
  void Settle(Helper& helper, bool healthy);
  void Finish(Result result);
  static void Release(Helper& helper, bool kill);

  std::vector<Helper> helpers_;
  std::function<void(Result)> done_;
  Result result_ = Result::Pending;
  guint failedIdle_ = 0;
};

}  // namespace nolva::platform::gtk
