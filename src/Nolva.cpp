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

platform::Rect PrimaryWorkArea(const std::vector<platform::Monitor>& monitors) {
  for (const auto& monitor : monitors) {
    if (monitor.primary) return monitor.workArea;
  }
  return monitors.empty() ? platform::Rect{} : monitors.front().workArea;
}

platform::Rect DockRect(platform::Rect workArea, int outerWidth) {
  const int width = std::min(outerWidth, workArea.width);
  return {workArea.x + workArea.width - width, workArea.y, width, workArea.height};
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

EngineWait::EngineWait(TimePoint start)
    : cap_(start + kWebViewWaitCap), worked_(start), nextLook_(start + kEngineLookInterval) {}

void EngineWait::Look(TimePoint now, std::uint64_t work) {
  nextLook_ = now + kEngineLookInterval;
  if (!work_) {
    work_ = work;
    return;
  }
  if (work == *work_) return;
  work_ = work;
  worked_ = now;
}

void TNolvaFrm::InitNolva() {
  waiting_ = true;
  c_.WebBrowser.Navigate("");  // starts creating the web view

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
    c_.PInit.SetCaption(kEngineErrorText);
    c_.PInit.SetFontColor(kErrorTextColor);
  }

  if (closeRequested_) c_.window.Close();
}

void TNolvaFrm::LoadPage() {
  c_.PInit.SetAlign(platform::PanelAlign::Bottom);
  const page::Lines& lines = QZE ? QZEScripts_ : QZCScripts_;
  if (auto failure = page::WritePageFile(pageFile_, lines)) {
    c_.PInit.SetCaption(CannotCreateFileText(failure->path, failure->reason));
    c_.PInit.SetFontColor(kErrorTextColor);
    return;
  }
  widgetAddress_ = WidgetModuleAddress(lines);
  // The window keeps the bytes it wrote: another Nolva started from the same
  // folder may write the other edition's page over the file meanwhile.
  c_.PInit.SetCaption(kDisclaimerText);
  if (!c_.WebBrowser.NavigateToPage(pageFile_, page::PageFileBytes(lines))) {
    ShowProblem(kPageFailedText);
  }
}

void TNolvaFrm::ShowProblem(const char* text) {
  c_.widgetTimer.Stop();
  c_.retryTimer.Stop();
  judged_ = true;
  showsProblem_ = true;
  c_.PInit.SetCaption(text);
  c_.PInit.SetFontColor(kErrorTextColor);
}

void TNolvaFrm::WebProcessTerminated() {
  // Its document is gone with it: the next one is judged.
  judged_ = true;
  c_.widgetTimer.Stop();
  if (!restarts_.Take(c_.clock.Now())) {
    ShowProblem(kWebViewCrashingText);
    return;
  }
  c_.WebBrowser.Reload();
}

void TNolvaFrm::PageResourceFinished(platform::PageLoad load, const std::string& uri, bool ok) {
  if (load != load_) return;
  if (!ok && !widgetAddress_.empty() && uri == widgetAddress_) WidgetDown();
}

void TNolvaFrm::PageLoadStarted(platform::PageLoad load) {
  load_ = load;
  judged_ = false;
  receiving_ = false;
  tryWaits_ = false;
  // A load of the user's (F5) or of the program's own: the next try, if
  // needed, is counted from its failure.
  c_.retryTimer.Stop();
  // Every load of the page has its own bound for the widget to come alive;
  // a problem shown stays until it does.
  WatchSilence();
}

void TNolvaFrm::WatchSilence() {
  c_.widgetTimer.Start(kWidgetStartLimit, [this] { WidgetDown(); });
}

void TNolvaFrm::PageReceiving(platform::PageLoad load, bool receiving) {
  if (load != load_) return;
  receiving_ = receiving;
  if (receiving) {
    // Bytes are coming: a slow link, not a dead one.
    c_.widgetTimer.Stop();
    return;
  }
  if (tryWaits_) {
    tryWaits_ = false;
    Retry();
    return;
  }
  // Silence is counted from the last resource that came in.
  if (!judged_) WatchSilence();
}

void TNolvaFrm::WidgetDown() {
  ShowProblem(kWidgetFailedText);
  // An outage (offline, the CDN down or silent) ends by itself more often
  // than not: the page is tried again, less and less often.
  const auto step = kRetrySteps[std::min(retries_, std::size(kRetrySteps) - 1)];
  c_.retryTimer.Start(step, [this] { Retry(); });
}

void TNolvaFrm::Retry() {
  // A load still receiving is never cut: the try waits for it to end.
  if (receiving_) {
    tryWaits_ = true;
    return;
  }
  ++retries_;
  lastTry_ = c_.clock.Now();
  c_.WebBrowser.Reload();
}

void TNolvaFrm::NetworkAvailable() {
  // Only while a try is waiting, and never sooner after the last try than
  // the first step: a network that comes and goes does not drive reloads.
  if (!c_.retryTimer.Pending()) return;
  if (retries_ > 0 && c_.clock.Now() - lastTry_ < kRetrySteps[0]) return;
  c_.retryTimer.Stop();
  Retry();
}

void TNolvaFrm::UserReload() {
  // A web process that stopped answering would not load anything: it is
  // ended first.
  if (unresponsive_) c_.WebBrowser.EndWebProcess();
  unresponsive_ = false;
  c_.WebBrowser.Reload();
}

void TNolvaFrm::WebProcessResponsive(platform::PageLoad load, bool responsive) {
  if (load != load_) return;
  unresponsive_ = !responsive;
}

void TNolvaFrm::PageLoadFailed() {
  ShowProblem(kPageFailedText);
}

void TNolvaFrm::WidgetStarted(platform::PageLoad load) {
  if (load != load_) return;
  judged_ = true;
  tryWaits_ = false;
  c_.widgetTimer.Stop();
  c_.retryTimer.Stop();
  retries_ = 0;
  if (!showsProblem_) return;
  // The widget is back (a reload after an outage or a crash).
  showsProblem_ = false;
  c_.PInit.SetCaption(kDisclaimerText);
  c_.PInit.SetFontColor(kPanelTextColor);
}

void TNolvaFrm::WidgetFailed(platform::PageLoad load) {
  if (load != load_) return;
  WidgetDown();
}

}  // namespace nolva
