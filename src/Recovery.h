// How the window brings the chat back: one model for every load of the page
// and everything that waits on one. No engine, no timers of its own: the
// window (TNolvaFrm) hands it the engine's reports and carries out what it
// asks for through a RecoveryHost.
//
// Every load of the page (the first, F5, a try of the program's, the reload
// after a crash or a hang) is a new generation. Each alarm the model asks for
// carries the generation it was set for and does nothing once a newer load
// exists; a report of the engine counts only for the document of the load
// asked for last. A new load supersedes everything pending: no try set for
// an older one fires after it.
//
// From every state the user sees, within a bound, a running chat or a red
// notice that says what to do, and the program keeps trying where trying
// can help (see docs/how-it-works.md for the table of states and events).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "BrowserPolicy.h"

namespace nolva {

// How long the chat widget may stay dead while nothing of its page arrives
// (from the start of the load, or since the last resource came in whole)
// before the user is told. A page whose resources are still coming in is
// never judged, however slow the link.
inline constexpr std::chrono::seconds kWidgetStartLimit{20};

// The widget module's body has stalled once nothing came for this long
// (the engine's network process read nothing); where that cannot be seen,
// once this far longer bound passed since its response. A stalled module is
// silence: kWidgetStartLimit counts from then.
inline constexpr std::chrono::seconds kModuleStallLimit{15};
inline constexpr std::chrono::seconds kModuleBlindStallLimit{120};

// After the widget could not be loaded, the page is tried again by itself
// this long after each failure in turn; the last step repeats.
inline constexpr std::chrono::seconds kRetrySteps[] = {
    std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30),
    std::chrono::seconds(60)};

// A web process that stopped answering is a hung page once it stays so for
// kHungNoticeAfter (a page busy for a moment is not): the panel says so,
// and F5 ends it and loads the page again. Left alone, the program does
// that itself once it stayed so for kHungRestartAfter, within the crash
// budget.
inline constexpr std::chrono::seconds kHungNoticeAfter{5};
inline constexpr std::chrono::seconds kHungRestartAfter{30};

// What the panel shows.
enum class Notice {
  Disclaimer,     // the chat runs, or is on its way
  WidgetFailed,   // the widget could not be loaded; tried again by itself
  Crashing,       // the web process kept ending; F5
  PageFailed,     // the page itself could not be shown; F5 or a new start
  Hung,           // the web process stopped answering; F5, or by itself later
};

// A generation: which load of the page something belongs to.
using Generation = std::uint64_t;

// What the model asks of the window.
class RecoveryHost {
 public:
  virtual ~RecoveryHost() = default;
  virtual TimePoint Now() = 0;
  virtual void ShowNotice(Notice notice) = 0;
  // A new load of the page; the web process showing it now is ended first
  // when `endProcess` (it stopped answering and would not take the load).
  virtual void LoadAgain(bool endProcess) = 0;
  // One alarm of each kind is pending at a time; a new one replaces it.
  // When due, the window calls WatchDue or TryDue with `generation`.
  virtual void StartWatch(std::chrono::milliseconds delay, Generation generation) = 0;
  virtual void StopWatch() = 0;
  virtual void StartTry(std::chrono::milliseconds delay, Generation generation) = 0;
  virtual void StopTry() = 0;
};

class PageRecovery {
 public:
  using Document = std::uint64_t;  // platform::PageLoad

  explicit PageRecovery(RecoveryHost& host) : host_(host) {}

  // The program asked the engine for the page the first time.
  void PageAsked();
  // F5 or Ctrl+R: a new load at once, ending a web process that stopped
  // answering first.
  void UserReload();

  // The engine's reports.
  void DocumentStarted(Document document);
  void Receiving(Document document, bool receiving);
  // The widget module's own request failed.
  void WidgetModuleFailed(Document document);
  void WidgetStarted(Document document);
  void WidgetFailed(Document document);
  void Responsive(Document document, bool responsive);
  void ProcessEnded();
  void PageFailed();
  void NetworkBack();

  // Alarms, with the generation they were set for.
  void WatchDue(Generation generation);
  void TryDue(Generation generation);

  Generation generation() const { return generation_; }
  Notice notice() const { return notice_; }
  // The widget of the load asked for last runs.
  bool running() const { return running_; }
  // A load was asked for and its document has not begun yet.
  bool awaiting() const { return awaiting_; }
  // A try is due once the resources on their way are in.
  bool tryWaits() const { return tryWaits_; }
  bool receiving() const { return receiving_; }
  // A try after a failure is set.
  bool tryPending() const { return tryPending_; }
  bool unresponsive() const { return unresponsive_; }

 private:
  // Whether a report of `document` counts for the load asked for last.
  bool Current(Document document) const { return !awaiting_ && document == document_; }
  // A new generation: whatever was pending for the old one is dropped.
  void NewGeneration();
  // A load was asked for: its document is awaited.
  void Await();
  void Load();
  void Down();
  void Try();
  // A state the program does not leave by itself: the notice says what to do.
  void Final(Notice notice);
  void Show(Notice notice);
  void WatchSilence();

  RecoveryHost& host_;
  Generation generation_ = 0;
  Document document_ = 0;
  bool awaiting_ = false;
  bool judged_ = false;     // the widget started or failed, or the load is over
  bool running_ = false;
  bool receiving_ = false;  // resources of the document are coming in
  bool tryWaits_ = false;
  bool tryPending_ = false;
  bool beginOwed_ = false;  // the try alarm bounds the wait for the document
  bool stuck_ = false;      // a load asked for never began
  bool unresponsive_ = false;
  bool hungShown_ = false;
  Notice notice_ = Notice::Disclaimer;
  Notice beforeHung_ = Notice::Disclaimer;
  RestartBudget restarts_;
  std::size_t retries_ = 0;  // tries since the widget last ran
  TimePoint lastTry_{};
};

}  // namespace nolva
