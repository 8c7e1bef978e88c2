// The seam between the program's logic and the desktop it runs on. The logic
// (TNolvaFrm) sees only these interfaces; src/platform/gtk implements them
// with GTK 3 and WebKitGTK, and the unit tests with fakes.
#pragma once

#include <chrono>
#include <cstdint>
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

// What the window manager draws around the client area.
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
  // Best knowledge of the frame; all zero where the window manager draws none.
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

// What the web view reports after the page was loaded.
class WebBrowserEvents {
 public:
  virtual ~WebBrowserEvents() = default;
  // The engine's web process ended unexpectedly (crash, memory limit).
  virtual void WebProcessTerminated() = 0;
  // A resource the page loaded arrived (`ok`) or did not (network, TLS or
  // HTTP error).
  virtual void PageResourceFinished(const std::string& uri, bool ok) = 0;
};

class WebBrowser {
 public:
  virtual ~WebBrowser() = default;
  // With a web view: loads `address` (a plain file-system path or a URI).
  // Without one: the first call starts creating it and returns at once; an
  // engine that cannot start leaves it absent. An empty address navigates
  // nothing and is not remembered.
  virtual void Navigate(const std::string& address) = 0;
  virtual bool WebViewExists() const = 0;
  // Loads the current page again, starting a new web process if needed.
  virtual void Reload() = 0;
  virtual void SetEvents(WebBrowserEvents* events) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic: never jumps with the time of day.
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

class EventPump {
 public:
  virtual ~EventPump() = default;
  // Dispatches what is pending now, then returns without blocking.
  virtual void ProcessPendingMessages() = 0;
};

}  // namespace nolva::platform
