// The seam between the program's logic and the desktop it runs on. The logic
// (TNolvaFrm) sees only these interfaces; src/platform/gtk implements them
// with GTK 3 and WebKitGTK, src/platform/win32 with Win32 and WebView2, and
// the unit tests with fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nolva::platform {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// What the window manager (or the system) draws around the client area.
struct FrameExtents {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  bool operator==(const FrameExtents&) const = default;
};

struct Monitor {
  Rect workArea;  // the desktop minus panels, in device pixels
  bool primary = false;
};

enum class PanelAlign { Top, Bottom };

class Window {
 public:
  virtual ~Window() = default;
  virtual std::vector<Monitor> Monitors() = 0;
  virtual int ClientWidth() = 0;
  // Best knowledge of the frame; all zero where nothing is drawn around it.
  virtual FrameExtents Frame() = 0;
  // Places the outer frame, title bar and borders included, on `outer`,
  // with the frame as Frame() knows it now.
  virtual void SetOuterGeometry(Rect outer) = 0;
  virtual void SetCaption(const std::string& caption) = 0;
  virtual void Hide() = 0;
  // Closes the window for good: the event loop ends.
  virtual void Close() = 0;
};

class Panel {
 public:
  virtual ~Panel() = default;
  virtual void SetCaption(const std::string& caption) = 0;
  virtual void SetAlign(PanelAlign align) = 0;
  virtual void SetFontColor(std::uint32_t rgb) = 0;
};

// Which document of the page a report comes from: each load of the page
// (the first, a reload, a recovery) has a new one. A report of an earlier
// document arriving late must not count for the one shown now.
using PageLoad = std::uint64_t;

// What the web view reports once the page was asked for.
class WebBrowserEvents {
 public:
  virtual ~WebBrowserEvents() = default;
  // The engine's web process (or, where it can end alone, the whole engine)
  // ended unexpectedly: crash, memory limit.
  virtual void WebProcessTerminated() = 0;
  // A resource the page loaded arrived (`ok`) or did not (network, TLS or
  // HTTP error); one cut short by a new load is not reported.
  virtual void PageResourceFinished(PageLoad load, const std::string& uri, bool ok) = 0;
  // Whether resources of the document `load` are coming in: true once a
  // response has arrived and its body follows, false once none is open any
  // more (arrived whole, failed or cut short). Said on changes only.
  virtual void PageReceiving(PageLoad load, bool receiving) = 0;
  // A new document of the assistant page began: the first one, a reload, a
  // recovery.
  virtual void PageLoadStarted(PageLoad load) = 0;
  // The assistant page itself could not be shown.
  virtual void PageLoadFailed() = 0;
  // The chat widget came alive on the page.
  virtual void WidgetStarted(PageLoad load) = 0;
  // The page's module script (the widget) failed to load or to run.
  virtual void WidgetFailed(PageLoad load) = 0;
  // The system reports the network back (or another one joined).
  virtual void NetworkAvailable() = 0;
  // The user pressed F5 or Ctrl+R (one physical press); the window decides.
  virtual void UserReload() = 0;
  // The web process showing document `load` stopped (false) or started
  // again (true) answering. Said on changes only.
  virtual void WebProcessResponsive(PageLoad load, bool responsive) = 0;
};

class WebBrowser {
 public:
  virtual ~WebBrowser() = default;
  // Starts the engine ahead of the first Navigate, so that its start
  // overlaps with the window's: its processes, and `neededAddress` (what
  // the page will load first) resolved and connected. Nothing is shown or
  // counted as existing for the window before Navigate asks for it; an
  // engine that cannot start simply stays absent.
  virtual void Prepare(const std::string& neededAddress) = 0;
  // Without a web view: the first call starts creating it and returns at
  // once; an engine that cannot start leaves it absent. With one: nothing.
  virtual void Navigate(const std::string& address) = 0;
  virtual bool WebViewExists() const = 0;
  // A figure that changes while the engine works at coming up (the CPU time
  // its processes used, the steps it completed); the same figure twice
  // means it did nothing in between. Constant where that cannot be known.
  virtual std::uint64_t EngineWork() = 0;
  // Shows `bytes` (the page file's content) under the address of the file
  // at `path`. Every later load of the page (reload, recovery) shows these
  // same bytes, whatever the file holds by then. False when the page cannot
  // be shown at all.
  virtual bool NavigateToPage(const std::string& path, const std::string& bytes) = 0;
  // Loads the page again, starting a new web process if needed.
  virtual void Reload() = 0;
  // The wait is over without a web view: nothing is created or shown later.
  virtual void GiveUp() = 0;
  // Ends the web process that shows the page now; not reported as
  // WebProcessTerminated. The program calls Reload() right after.
  virtual void EndWebProcess() = 0;
  virtual void SetEvents(WebBrowserEvents* events) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic: never jumps with the time of day.
  virtual std::chrono::steady_clock::time_point Now() = 0;
};

// One pending call at a time, made from the event loop.
class Timer {
 public:
  virtual ~Timer() = default;
  // Calls `due` once, `delay` from now; replaces a call still pending.
  virtual void Start(std::chrono::milliseconds delay, std::function<void()> due) = 0;
  virtual void Stop() = 0;
  virtual bool Pending() const = 0;
};

class EventPump {
 public:
  virtual ~EventPump() = default;
  // Dispatches what is pending now, then returns without blocking.
  virtual void ProcessPendingMessages() = 0;
  // Sleeps until something arrives (a window event, the engine's answer) or
  // `deadline` passes, whichever is first, then dispatches what is pending.
  virtual void WaitForMessages(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace nolva::platform
