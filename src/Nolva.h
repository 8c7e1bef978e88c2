// TNolvaFrm: the program's one window. A status panel (PInit) above the web
// view (WebBrowser); once it is on screen or first activated, whichever comes
// first, it brings the web view up, writes the assistant page beside the
// executable and shows it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BrowserPolicy.h"
#include "page/PageFile.h"
#include "platform/Platform.h"

namespace nolva {

// The window caption.
extern const std::string CaptionText;

inline constexpr const char* kWaitingText = "Asteapta!   Initializare Microsoft Edge...";
inline constexpr const char* kEngineErrorText =
    "Error: Microsoft Edge inactiv!   Copiati WebView2Loader.dll in foldeul curent al "
    "aplicatiei...";
inline constexpr const char* kDisclaimerText =
    "Disclaimer! Pentru claritate deplină, studiati cu atentie si textul original din lista "
    "de surse pusa la dispozitie de Nolva in raspuns!";

inline constexpr const char* kWidgetFailedText =
    "Asistentul nu a putut fi încărcat. Verificați conexiunea la internet, apoi apăsați F5.";
inline constexpr const char* kWebViewCrashingText =
    "Asistentul s-a oprit în mod repetat. Apăsați F5 pentru a reîncerca sau reporniți Nolva.";
inline constexpr const char* kPageFailedText =
    "Pagina asistentului nu a putut fi afișată. Reporniți Nolva.";

inline constexpr std::uint32_t kPanelTextColor = 0x76FEBD;
inline constexpr std::uint32_t kErrorTextColor = 0xFF0000;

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

// How long the chat widget may stay dead while nothing of its page arrives
// (from the start of the load, or since the last resource came in whole)
// before the user is told. A page whose resources are still coming in is
// never judged, however slow the link.
inline constexpr std::chrono::seconds kWidgetStartLimit{20};

// After the widget could not be loaded, the page is tried again by itself
// this long after each failure in turn; the last step repeats.
inline constexpr std::chrono::seconds kRetrySteps[] = {
    std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30),
    std::chrono::seconds(60)};

// The address the page imports the chat widget from; empty if none.
std::string WidgetModuleAddress(const page::Lines& lines);

// "Cannot create file "<path>". <reason>"
std::string CannotCreateFileText(const std::string& path, const std::string& reason);

// The page file's path in `folder`, whose path separator is `separator`.
std::string PageFilePath(const std::string& folder, char separator);

// The primary monitor's work area; the first monitor's where none is marked
// primary, and an empty rectangle where there is no monitor at all.
platform::Rect PrimaryWorkArea(const std::vector<platform::Monitor>& monitors);

// Outer frame of a window `outerWidth` wide, docked against the right edge of
// `workArea` and spanning it from top to bottom; never wider than the work
// area, so that none of it is off screen.
platform::Rect DockRect(platform::Rect workArea, int outerWidth);

// The platform pieces the window works through; all outlive the window.
struct NolvaComponents {
  platform::Window& window;
  platform::Panel& PInit;
  platform::WebBrowser& WebBrowser;
  platform::Clock& clock;
  platform::EventPump& pump;
  platform::Timer& widgetTimer;
  platform::Timer& retryTimer;
};

class TNolvaFrm final : public platform::WebBrowserEvents {
 public:
  // `pageFile`: where the page is written, beside the executable.
  TNolvaFrm(const NolvaComponents& components, page::Lines QZEScripts, page::Lines QZCScripts,
            std::string pageFile);
  ~TNolvaFrm() override;
  TNolvaFrm(const TNolvaFrm&) = delete;
  TNolvaFrm& operator=(const TNolvaFrm&) = delete;

  // Show event: docks the window and puts up the waiting text.
  void FormShow();
  // The window manager reported the frame after mapping; docks again if the
  // frame differs from the one FormShow assumed.
  void FormFrameKnown();
  // Before the window is shown: the engine starts early, nothing is shown of
  // it until InitNolva asks for the web view.
  void FormCreate();
  // Activation event: the first one starts InitNolva, later ones do nothing.
  void HolvexEditFormActivate();
  // The window is on screen. A window manager need not activate a new window
  // (it may leave the focus where it is), so being shown starts InitNolva
  // too, if no activation did first.
  void FormShown();
  // Close request: true when the window may close now. During the wait for
  // the web view the window only hides, and closes once the wait is over.
  bool FormCloseQuery();

  void InitNolva();

  void WebProcessTerminated() override;
  void PageResourceFinished(platform::PageLoad load, const std::string& uri, bool ok) override;
  void PageReceiving(platform::PageLoad load, bool receiving) override;
  void PageLoadStarted(platform::PageLoad load) override;
  void PageLoadFailed() override;
  void WidgetStarted(platform::PageLoad load) override;
  void WidgetFailed(platform::PageLoad load) override;
  void NetworkAvailable() override;
  void UserReload() override;
  void WebProcessResponsive(platform::PageLoad load, bool responsive) override;

  void SetCaption(const std::string& caption);

  bool QZE = false;
  bool isActive = false;

  const page::Lines& QZEScripts() const { return QZEScripts_; }
  const page::Lines& QZCScripts() const { return QZCScripts_; }

 private:
  void PlaceWindow();
  void LoadPage();
  void ShowProblem(const char* text);
  // The widget could not be loaded: red, and the page is tried again later.
  void WidgetDown();
  void Retry();
  // Bounds the time the widget may stay dead while nothing arrives.
  void WatchSilence();
  void StartOnce();

  NolvaComponents c_;
  page::Lines QZEScripts_;
  page::Lines QZCScripts_;
  std::string pageFile_;
  platform::FrameExtents placedWith_;
  bool placed_ = false;
  bool frameChecked_ = false;
  bool waiting_ = false;
  bool closeRequested_ = false;
  std::string widgetAddress_;
  bool showsProblem_ = false;
  platform::PageLoad load_ = 0;  // the page's document shown now
  bool judged_ = false;          // its widget started or failed, or it is gone
  bool receiving_ = false;       // its resources are coming in
  bool tryWaits_ = false;        // a try is due once they stop
  bool unresponsive_ = false;  // its web process stopped answering
  RestartBudget restarts_;
  std::size_t retries_ = 0;  // tries since the widget last ran
  std::chrono::steady_clock::time_point lastTry_{};
};

}  // namespace nolva
