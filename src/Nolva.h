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
#include "Dock.h"
#include "EngineWait.h"
#include "PanelTexts.h"
#include "Recovery.h"
#include "page/PageFile.h"
#include "platform/Platform.h"

namespace nolva {

// The window caption.
extern const std::string CaptionText;

// The address the page imports the chat widget from; empty if none.
std::string WidgetModuleAddress(const page::Lines& lines);

// "Cannot create file "<path>". <reason>"
std::string CannotCreateFileText(const std::string& path, const std::string& reason);

// The page file's path in `folder`, whose path separator is `separator`.
std::string PageFilePath(const std::string& folder, char separator);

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

class TNolvaFrm final : public platform::WebBrowserEvents, private RecoveryHost {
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
  // Once, around the first show and before any activation or FormShown (the
  // GTK backend calls it just after FormShow, with the window's map request
  // already sent; the Windows backend just before FormShow, while the window
  // is still hidden): the engine starts early, nothing is shown of it until
  // InitNolva asks for the web view.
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

  // What the recovery model asks for.
  TimePoint Now() override;
  void ShowNotice(Notice notice) override;
  void LoadAgain(bool endProcess) override;
  void StartWatch(std::chrono::milliseconds delay, Generation generation) override;
  void StopWatch() override;
  void StartTry(std::chrono::milliseconds delay, Generation generation) override;
  void StopTry() override;
  void StartOnce();

  NolvaComponents c_;
  page::Lines QZEScripts_;
  page::Lines QZCScripts_;
  std::string pageFile_;
  // Written while the engine starts, put in place once it is up.
  std::optional<page::PreparedPageFile> preparedPage_;
  platform::FrameExtents placedWith_;
  bool placed_ = false;
  bool frameChecked_ = false;
  bool waiting_ = false;
  bool closeRequested_ = false;
  std::string widgetAddress_;
  // Every load of the page and what waits on it; the timers carry out its
  // alarms, each for the load it was set for.
  PageRecovery recovery_{*this};
};

}  // namespace nolva
