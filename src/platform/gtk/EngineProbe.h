// Finds out whether the web engine's helper processes can start, before
// WebKit is asked to start them: WebKit aborts the whole program when a helper
// is missing, not executable or dies at once.
//
// A helper that is a program of the system's own format (ELF) is checked the
// cheap way: the dynamic loader maps it and every library it needs without
// running it, and reports any library it cannot find. Any other helper (a
// script standing in for one) is started the way WebKit starts it, with a
// connection socket and a socket on which a healthy helper reports its
// process id as soon as it runs. A report means the helper works (it exits
// again once both sockets are closed); end of file or a failed spawn means it
// does not; a helper that neither reports nor dies leaves the probe pending.
//
// A working engine is remembered by the identity of its files (device, inode,
// size and times of the helpers and the engine's libraries), so that later
// starts skip the check until any of them changes.
//
// A helper being checked ends with the program however the program ends,
// killed by a signal included, and once the check is given up (Abandon),
// with any process it started.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolva::platform::gtk {

class EngineProbe {
 public:
  enum class Result { Pending, Ready, Broken };

  // Starts probing every helper at once, unless `memory` (a file) holds the
  // identity of `helpers` and `libraries` as they are now; the result arrives
  // through the default main context. An empty `memory` remembers nothing.
  // No `helpers` (where they are cannot be known) checks nothing: Ready.
  EngineProbe(const std::vector<std::string>& helpers, const std::vector<std::string>& libraries,
              std::string memory);
  ~EngineProbe();
  EngineProbe(const EngineProbe&) = delete;
  EngineProbe& operator=(const EngineProbe&) = delete;

  Result result() const { return result_; }
  // `done` runs once the result is known, if it is not yet.
  void OnResult(std::function<void(Result)> done) { done_ = std::move(done); }

  // Whether a file of the engine changed since it was checked (replaced by
  // an upgrade while the program runs, say).
  bool Changed() const;
  // Gives up on a check still pending: its helpers end, with whatever they
  // started, and the engine counts as broken; `done` is not called.
  void Abandon();
  // A new check of the same engine.
  std::unique_ptr<EngineProbe> Again() const;

 private:
  struct Helper {
    EngineProbe* owner = nullptr;
    GSubprocess* process = nullptr;
    int ipcFd = -1;
    int pidFd = -1;
    guint watch = 0;
    GCancellable* cancellable = nullptr;  // the loader's report, while awaited
    bool reported = false;
  };

  static gboolean OnPidSocket(gint fd, GIOCondition condition, gpointer data);
  // `loader`'s check of the program `path`; false when it cannot be started.
  bool Trace(Helper& helper, const std::string& loader, const std::string& path);
  static void OnTraced(GObject* process, GAsyncResult* result, gpointer data);
  void Settle(Helper& helper, bool healthy);
  void Finish(Result result);
  void Spawn(const std::vector<std::string>& helpers);
  static void Release(Helper& helper, bool kill);

  std::vector<Helper> helpers_;
  std::function<void(Result)> done_;
  Result result_ = Result::Pending;
  guint failedIdle_ = 0;
  std::vector<std::string> helperPaths_;
  std::vector<std::string> libraries_;
  std::string memory_;
  std::string identity_;
};

// The WebKit library the program runs with, and where it may keep its
// helpers.
struct LoadedEngine {
  std::string webkit;                  // the WebKit library's file
  std::vector<std::string> libraries;  // WebKit's and JavaScriptCore's files
  // Helper folders the library names itself: the one it was built to start
  // its helpers from.
  std::vector<std::string> named;
};

// Found among the libraries loaded into the program, by name: the address of
// a WebKit function may be the program's own (a non-PIE program's PLT).
LoadedEngine FindLoadedEngine();

// The absolute paths ending in "/webkit2gtk-4.1" that `data` holds as
// NUL-terminated strings.
std::vector<std::string> HelperFoldersNamedIn(std::string_view data);

// The folder WebKit starts its helpers from: the first that holds
// WebKitWebProcess of the folders the library names (`named`), the
// "webkit2gtk-4.1" folder beside the library (Debian's layout) or in the
// libexec folder beside its folder, and `buildTime`. Empty when none does:
// where the helpers are cannot be known.
std::string HelperFolderFor(const std::string& library, const std::vector<std::string>& named,
                            const std::string& buildTime);

// "path device inode size mtime ctime" for each file, one a line; a file
// that cannot be read gives an empty identity.
std::string FilesIdentity(const std::vector<std::string>& paths);

}  // namespace nolva::platform::gtk
