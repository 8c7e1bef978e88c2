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

double ZoomLevel(double current, int steps) {
  static constexpr std::array kLevels = {0.5,  0.67, 0.8,  0.9, 1.0, 1.1,
                                         1.25, 1.5,  1.75, 2.0, 2.5, 3.0};
  if (steps == 0) return 1.0;
  const auto nearest = std::min_element(kLevels.begin(), kLevels.end(),
                                        [&](double a, double b) {
                                          return std::abs(a - current) < std::abs(b - current);
                                        }) -
                       kLevels.begin();
  const auto index = std::clamp<std::ptrdiff_t>(nearest + steps, 0,
                                                static_cast<std::ptrdiff_t>(kLevels.size()) - 1);
  return kLevels[static_cast<std::size_t>(index)];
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

void TNolvaFrm::HolvexEditFormActivate() {
  if (isActive) return;
  // Set before the call: InitNolva pumps events, and an activation arriving
  // meanwhile must not start it again.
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

  const auto start = c_.clock.Now();
  do {
    c_.clock.Sleep(kWebViewPollInterval);
    c_.pump.ProcessPendingMessages();
  } while (!c_.WebBrowser.WebViewExists() && c_.clock.Now() - start < kWebViewWaitLimit);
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
  showsProblem_ = true;
  c_.PInit.SetCaption(text);
  c_.PInit.SetFontColor(kErrorTextColor);
}

void TNolvaFrm::WebProcessTerminated() {
  const auto now = c_.clock.Now();
  std::erase_if(restarts_, [&](auto at) { return now - at >= std::chrono::minutes(1); });
  c_.widgetTimer.Stop();
  if (static_cast<int>(restarts_.size()) >= kMaxRestartsPerMinute) {
    ShowProblem(kWebViewCrashingText);
    return;
  }
  restarts_.push_back(now);
  c_.WebBrowser.Reload();
}

void TNolvaFrm::PageResourceFinished(const std::string& uri, bool ok) {
  if (!ok && !widgetAddress_.empty() && uri == widgetAddress_) ShowProblem(kWidgetFailedText);
}

void TNolvaFrm::PageLoadStarted() {
  // Every load of the page has its own bound for the widget to come alive;
  // a problem shown stays until it does.
  c_.widgetTimer.Start(kWidgetStartLimit, [this] { ShowProblem(kWidgetFailedText); });
}

void TNolvaFrm::PageLoadFailed() {
  ShowProblem(kPageFailedText);
}

void TNolvaFrm::WidgetStarted() {
  c_.widgetTimer.Stop();
  if (!showsProblem_) return;
  // The widget is back (a reload after an outage or a crash).
  showsProblem_ = false;
  c_.PInit.SetCaption(kDisclaimerText);
  c_.PInit.SetFontColor(kPanelTextColor);
}

void TNolvaFrm::WidgetFailed() {
  ShowProblem(kWidgetFailedText);
}

}  // namespace nolva
