#include "Nolva.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

namespace nolva {

const std::string CaptionText = "Eu sunt Nolva!";

std::string CannotCreateFileText(const std::string& path, const std::string& reason) {
  return "Cannot create file \"" + path + "\". " + reason;
}

std::string PageFilePath(const std::string& folder, char separator) {
  std::string path = folder;
  if (path.empty() || path.back() != separator) path += separator;
  return path + page::kPageFileName;
}

std::string WidgetModuleAddress(const page::Lines& lines) {
  static constexpr std::string_view kImport = "import Agent from '";
  for (const auto& line : lines) {
    const auto start = line.find(kImport);
    if (start == std::string::npos) continue;
    const auto from = start + kImport.size();
    const auto end = line.find('\'', from);
    if (end != std::string::npos) return line.substr(from, end - from);
  }
  return {};
}

TNolvaFrm::TNolvaFrm(const NolvaComponents& components, page::Lines QZEScripts,
                     page::Lines QZCScripts, std::string pageFile)
    : c_(components),
      QZEScripts_(std::move(QZEScripts)),
      QZCScripts_(std::move(QZCScripts)),
      pageFile_(std::move(pageFile)) {
  c_.WebBrowser.SetEvents(this);
}

TNolvaFrm::~TNolvaFrm() {
  c_.widgetTimer.Stop();
  c_.retryTimer.Stop();
  c_.WebBrowser.SetEvents(nullptr);
}

void TNolvaFrm::SetCaption(const std::string& caption) {
  c_.window.SetCaption(caption);
}

void TNolvaFrm::PlaceWindow() {
  placedWith_ = c_.window.Frame();
  const int outerWidth = c_.window.ClientWidth() + placedWith_.left + placedWith_.right;
  c_.window.SetOuterGeometry(DockRect(PrimaryWorkArea(c_.window.Monitors()), outerWidth));
  placed_ = true;
}

void TNolvaFrm::FormShow() {
  PlaceWindow();
  c_.window.SetCaption(CaptionText);
  c_.PInit.SetCaption(kWaitingText);
}

void TNolvaFrm::FormFrameKnown() {
  // Only the first placement is corrected; after that the window is the
  // user's to move and resize.
  if (!placed_ || frameChecked_) return;
  frameChecked_ = true;
  if (c_.window.Frame() != placedWith_) PlaceWindow();
}

void TNolvaFrm::FormCreate() {
  // Both editions load the same widget module.
  c_.WebBrowser.Prepare(WidgetModuleAddress(QZE ? QZEScripts_ : QZCScripts_));
}

void TNolvaFrm::HolvexEditFormActivate() {
  StartOnce();
}

void TNolvaFrm::FormShown() {
  StartOnce();
}

void TNolvaFrm::StartOnce() {
  if (isActive) return;
  // Set before the call: InitNolva pumps events, and an activation or show
  // arriving meanwhile must not start it again.
  isActive = true;
  InitNolva();
}

bool TNolvaFrm::FormCloseQuery() {
  if (!waiting_) return true;
  closeRequested_ = true;
  c_.window.Hide();
  return false;
}

void TNolvaFrm::InitNolva() {
  waiting_ = true;
  c_.WebBrowser.Navigate("");  // starts creating the web view
  // The page is written and flushed to disk while the engine starts, and
  // takes its place once the engine is up: a disk slow to flush does not
  // hold up the page, and an engine that never comes up leaves the old page
  // as it was.
  preparedPage_ = page::PreparePageFile(pageFile_, QZE ? QZEScripts_ : QZCScripts_);

  // Asleep until the engine or the window has something to say, or it is
  // time to look at the engine's work, so that a slow engine costs nothing
  // while the window stays responsive. An engine started early may be up
  // already.
  EngineWait wait(c_.clock.Now());
  c_.pump.ProcessPendingMessages();
  while (!c_.WebBrowser.WebViewExists()) {
    const auto now = c_.clock.Now();
    if (wait.LookDue(now)) wait.Look(now, c_.WebBrowser.EngineWork());
    if (wait.Over(now)) break;
    c_.pump.WaitForMessages(wait.NextWake());
  }
  waiting_ = false;

  if (c_.WebBrowser.WebViewExists()) {
    LoadPage();
  } else {
    // Failed is final: an engine that comes up later stays unused.
    c_.WebBrowser.GiveUp();
    preparedPage_.reset();
    c_.PInit.SetCaption(kEngineErrorText);
    c_.PInit.SetFontColor(kErrorTextColor);
  }

  if (closeRequested_) c_.window.Close();
}

void TNolvaFrm::LoadPage() {
  c_.PInit.SetAlign(platform::PanelAlign::Bottom);
  const page::Lines& lines = QZE ? QZEScripts_ : QZCScripts_;
  if (auto failure = page::PlacePageFile(*preparedPage_)) {
    c_.PInit.SetCaption(CannotCreateFileText(failure->path, failure->reason));
    c_.PInit.SetFontColor(kErrorTextColor);
    return;
  }
  widgetAddress_ = WidgetModuleAddress(lines);
  // The window keeps the bytes it wrote: another Nolva started from the same
  // folder may write the other edition's page over the file meanwhile.
  c_.PInit.SetCaption(kDisclaimerText);
  recovery_.PageAsked();
  if (!c_.WebBrowser.NavigateToPage(pageFile_, page::PageFileBytes(lines))) {
    recovery_.PageFailed();
  }
}

void TNolvaFrm::ShowProblem(const char* text) {
  c_.PInit.SetCaption(text);
  c_.PInit.SetFontColor(kErrorTextColor);
}

TimePoint TNolvaFrm::Now() {
  return c_.clock.Now();
}

void TNolvaFrm::ShowNotice(Notice notice) {
  switch (notice) {
    case Notice::Disclaimer:
      c_.PInit.SetCaption(kDisclaimerText);
      c_.PInit.SetFontColor(kPanelTextColor);
      return;
    case Notice::WidgetFailed:
      ShowProblem(kWidgetFailedText);
      return;
    case Notice::Crashing:
      ShowProblem(kWebViewCrashingText);
      return;
    case Notice::PageFailed:
      ShowProblem(kPageFailedText);
      return;
    case Notice::Hung:
      ShowProblem(kWebViewHungText);
      return;
  }
}

void TNolvaFrm::LoadAgain(bool endProcess) {
  if (endProcess) c_.WebBrowser.EndWebProcess();
  c_.WebBrowser.Reload();
}

void TNolvaFrm::StartWatch(std::chrono::milliseconds delay, Generation generation) {
  c_.widgetTimer.Start(delay, [this, generation] { recovery_.WatchDue(generation); });
}

void TNolvaFrm::StopWatch() {
  c_.widgetTimer.Stop();
}

void TNolvaFrm::StartTry(std::chrono::milliseconds delay, Generation generation) {
  c_.retryTimer.Start(delay, [this, generation] { recovery_.TryDue(generation); });
}

void TNolvaFrm::StopTry() {
  c_.retryTimer.Stop();
}

void TNolvaFrm::WebProcessTerminated() {
  recovery_.ProcessEnded();
}

void TNolvaFrm::PageResourceFinished(platform::PageLoad load, const std::string& uri, bool ok) {
  if (!ok && !widgetAddress_.empty() && uri == widgetAddress_) recovery_.WidgetModuleFailed(load);
}

void TNolvaFrm::PageLoadStarted(platform::PageLoad load) {
  recovery_.DocumentStarted(load);
}

void TNolvaFrm::PageReceiving(platform::PageLoad load, bool receiving) {
  recovery_.Receiving(load, receiving);
}

void TNolvaFrm::NetworkAvailable() {
  recovery_.NetworkBack();
}

void TNolvaFrm::PageLoadFailed() {
  recovery_.PageFailed();
}

void TNolvaFrm::WidgetStarted(platform::PageLoad load) {
  recovery_.WidgetStarted(load);
}

void TNolvaFrm::WidgetFailed(platform::PageLoad load) {
  recovery_.WidgetFailed(load);
}

void TNolvaFrm::UserReload() {
  recovery_.UserReload();
}

void TNolvaFrm::WebProcessResponsive(platform::PageLoad load, bool responsive) {
  recovery_.Responsive(load, responsive);
}

}  // namespace nolva
