// The bounded wait for a starting engine, judged on the work it does.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "BrowserPolicy.h"

namespace nolva {

// The wait for the web view ends once the engine did no work for this long
// (a missing, broken or hung engine), and in any case after kWebViewWaitCap:
// an engine busy for that long is no nearer to coming up than one that does
// nothing. A busy machine slows a starting engine down; it does not stop it.
inline constexpr std::chrono::seconds kWebViewWaitLimit{10};
inline constexpr std::chrono::seconds kWebViewWaitCap{60};
// How often the wait looks at the engine's work.
inline constexpr std::chrono::seconds kEngineLookInterval{1};

// The wait for a starting engine, judged on its work (WebBrowser::EngineWork).
class EngineWait {
 public:
  // The first look, a second after `start`, takes the engine's work as it
  // is then: an engine up by then is never looked at.
  explicit EngineWait(TimePoint start);
  bool LookDue(TimePoint now) const { return now >= nextLook_; }
  // The engine's work as it is at `now`.
  void Look(TimePoint now, std::uint64_t work);
  bool Over(TimePoint now) const { return now >= End(); }
  // When the wait ends unless the engine is seen working before.
  TimePoint End() const { return std::min(worked_ + kWebViewWaitLimit, cap_); }
  // When the waiting side needs to wake next: the next look, or the end.
  TimePoint NextWake() const { return std::min(nextLook_, End()); }

 private:
  TimePoint cap_;
  std::optional<std::uint64_t> work_;
  TimePoint worked_;  // when the engine was last seen working
  TimePoint nextLook_;
};

}  // namespace nolva
