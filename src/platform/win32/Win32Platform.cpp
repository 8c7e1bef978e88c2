// The Win32 side of the entry point and of the window: NolvaFrm built from
// its stored description (resource NOLVAFRM), its panel, the clock, the
// timer and the message pump.
#include <dwmapi.h>
#include <ole2.h>
#include <shellapi.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Nolva.h"
#include "platform/Desktop.h"
#include "platform/win32/CommandLine.h"
#include "platform/win32/Win32Support.h"
#include "platform/win32/Win32WebBrowser.h"

namespace nolva::platform {

std::vector<std::string> Arguments(int, char**) {
  // The command line as the system gives it, in UTF-16; main's arguments are
  // in the ANSI code page and lose what it cannot spell.
  return win32::CommandLineArguments(GetCommandLineW(), win32::ExecutablePath());
}

void Prepare() {
  // Nothing to start early: the engine's loader is looked for on activation.
}

bool OpenDisplay(const char*) {
  // A Windows session always has a desktop. The taskbar button shows the
  // main window's own caption, as the framework's main-form-on-taskbar does.
  return true;
}

}  // namespace nolva::platform

namespace nolva::platform::win32 {

namespace {

constexpr UINT kActivatedMessage = WM_APP + 1;
constexpr UINT kRestoredMessage = WM_APP + 2;
constexpr UINT kShownMessage = WM_APP + 3;
constexpr UINT_PTR kWidgetTimerId = 1;
constexpr UINT_PTR kRetryTimerId = 2;
constexpr const wchar_t* kPanelClass = L"TPanel";

COLORREF ToColorRef(std::uint32_t rgb) {
  return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// A resource compiled into the executable (nolva.rc).
std::string_view Resource(const wchar_t* name) {
  HRSRC found = FindResourceW(nullptr, name, RT_RCDATA);
  HGLOBAL loaded = found != nullptr ? LoadResource(nullptr, found) : nullptr;
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) throw std::logic_error("resource missing: " + Utf8(name));
  return {static_cast<const char*>(data), SizeofResource(nullptr, found)};
}

// The stored description: "Component.Property = value" lines, ';' comments.
class FormDescription {
 public:
  explicit FormDescription(std::string_view text) {
    for (const auto& line : page::SplitLines(text)) {
      const std::string_view row = Trim(line);
      if (row.empty() || row.front() == ';') continue;
      const auto equals = row.find('=');
      if (equals == std::string_view::npos) continue;
      values_[std::string(Trim(row.substr(0, equals)))] = std::string(Trim(row.substr(equals + 1)));
    }
  }

  const std::string& Text(const std::string& key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) throw std::logic_error("window description lacks " + key);
    return found->second;
  }
  std::wstring WideText(const std::string& key) const { return Wide(Text(key)); }
  int Number(const std::string& key) const { return std::stoi(Text(key)); }
  std::uint32_t Color(const std::string& key) const {
    return static_cast<std::uint32_t>(std::stoul(Text(key), nullptr, 16));
  }
  bool Flag(const std::string& key) const { return Text(key) == "true"; }

 private:
  static std::string_view Trim(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    return text;
  }

  std::map<std::string, std::string> values_;
};

class OleApartment {
 public:
  OleApartment() : initialized_(SUCCEEDED(OleInitialize(nullptr))) {}
  ~OleApartment() {
    if (initialized_) OleUninitialize();
  }
  OleApartment(const OleApartment&) = delete;
  OleApartment& operator=(const OleApartment&) = delete;

 private:
  bool initialized_;
};

class Win32WindowPort final : public Window {
 public:
  Win32WindowPort(HWND window, std::function<void()> close)
      : window_(window), close_(std::move(close)) {}

  std::vector<Monitor> Monitors() override {
    std::vector<Monitor> monitors;
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
          MONITORINFO info{};
          info.cbSize = sizeof info;
          if (GetMonitorInfoW(monitor, &info)) {
            const RECT& work = info.rcWork;
            reinterpret_cast<std::vector<Monitor>*>(data)->push_back(
                {{work.left, work.top, work.right - work.left, work.bottom - work.top},
                 (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&monitors));
    return monitors;
  }

  int ClientWidth() override {
    RECT client;
    GetClientRect(window_, &client);
    return client.right - client.left;
  }

  // The visible frame: on Windows 10 and 11 the window rectangle includes
  // invisible resize borders that DWM reports apart; where DWM reports
  // nothing (Wine, a hidden window on older systems) the window rectangle
  // is the frame.
  FrameExtents Frame() override {
    const RECT client = ClientOnScreen();
    const RECT visible = VisibleFrame();
    return {client.left - visible.left, visible.right - client.right, client.top - visible.top,
            visible.bottom - client.bottom};
  }

  void SetOuterGeometry(Rect outer) override {
    const FrameExtents frame = Frame();
    const RECT client = ClientOnScreen();
    RECT window;
    GetWindowRect(window_, &window);
    // Client rectangle wanted, then the whole window rectangle around it.
    const int left = outer.x + frame.left;
    const int top = outer.y + frame.top;
    const int right = std::max(left + 1, outer.x + outer.width - frame.right);
    const int bottom = std::max(top + 1, outer.y + outer.height - frame.bottom);
    const int x = left - (client.left - window.left);
    const int y = top - (client.top - window.top);
    const int width = (right - left) + (client.left - window.left) + (window.right - client.right);
    const int height = (bottom - top) + (client.top - window.top) + (window.bottom - client.bottom);
    SetWindowPos(window_, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void SetCaption(const std::string& caption) override {
    SetWindowTextW(window_, Wide(caption).c_str());
  }

  void Hide() override { ShowWindow(window_, SW_HIDE); }

  void Close() override { close_(); }

 private:
  RECT ClientOnScreen() const {
    RECT client;
    GetClientRect(window_, &client);
    MapWindowPoints(window_, nullptr, reinterpret_cast<POINT*>(&client), 2);
    return client;
  }

  RECT VisibleFrame() const {
    RECT frame{};
    if (SUCCEEDED(
            DwmGetWindowAttribute(window_, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame)) &&
        frame.right > frame.left && frame.bottom > frame.top) {
      return frame;
    }
    GetWindowRect(window_, &frame);
    return frame;
  }

  HWND window_;
  std::function<void()> close_;
};

// PInit: one line (two where it must wrap) of centred text on the window's
// colour, as a child window whose text is the caption.
class Win32PanelPort final : public Panel {
 public:
  Win32PanelPort(HWND parent, const FormDescription& description, HFONT font,
                 std::function<void()> relayout)
      : font_(font),
        color_(ToColorRef(description.Color("PInit.Color"))),
        fontColor_(ToColorRef(description.Color("PInit.Font.Color"))),
        height_(description.Number("PInit.Height")),
        align_(description.Text("PInit.Align") == "Bottom" ? PanelAlign::Bottom : PanelAlign::Top),
        relayout_(std::move(relayout)) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    if (!GetClassInfoExW(instance, kPanelClass, &windowClass)) {
      windowClass = {};
      windowClass.cbSize = sizeof windowClass;
      windowClass.lpfnWndProc = &Win32PanelPort::Proc;
      windowClass.hInstance = instance;
      windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      windowClass.lpszClassName = kPanelClass;
      RegisterClassExW(&windowClass);
    }
    window_ = CreateWindowExW(0, kPanelClass, description.WideText("PInit.Caption").c_str(),
                              WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr, instance, this);
  }
  ~Win32PanelPort() override {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  Win32PanelPort(const Win32PanelPort&) = delete;
  Win32PanelPort& operator=(const Win32PanelPort&) = delete;

  void SetCaption(const std::string& caption) override {
    SetWindowTextW(window_, Wide(caption).c_str());
    InvalidateRect(window_, nullptr, FALSE);
  }

  void SetAlign(PanelAlign align) override {
    align_ = align;
    relayout_();
  }

  void SetFontColor(std::uint32_t rgb) override {
    fontColor_ = ToColorRef(rgb);
    InvalidateRect(window_, nullptr, FALSE);
  }

  HWND Handle() const { return window_; }
  int Height() const { return height_; }
  PanelAlign Align() const { return align_; }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* panel = reinterpret_cast<Win32PanelPort*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (panel != nullptr) {
      switch (message) {
        case WM_ERASEBKGND:
          return 1;  // all painted in WM_PAINT
        case WM_PAINT:
          panel->Paint();
          return 0;
        case WM_NCDESTROY:
          SetWindowLongPtrW(window, GWLP_USERDATA, 0);
          panel->window_ = nullptr;
          break;
        default:
          break;
      }
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  // Drawn off screen first, so that changes of text never flicker.
  void Paint() {
    PAINTSTRUCT paint;
    const HDC screen = BeginPaint(window_, &paint);
    RECT area;
    GetClientRect(window_, &area);
    const HDC memory = CreateCompatibleDC(screen);
    const UniqueGdi<HBITMAP> bitmap(
        CreateCompatibleBitmap(screen, std::max(1L, area.right), std::max(1L, area.bottom)));
    const HGDIOBJ oldBitmap = SelectObject(memory, bitmap.get());
    const UniqueGdi<HBRUSH> brush(CreateSolidBrush(color_));
    FillRect(memory, &area, brush.get());

    const int length = GetWindowTextLengthW(window_);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    GetWindowTextW(window_, text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    const HGDIOBJ oldFont = SelectObject(memory, font_);
    SetBkMode(memory, TRANSPARENT);
    SetTextColor(memory, fontColor_);
    constexpr UINT kFormat = DT_CENTER | DT_WORDBREAK | DT_NOPREFIX | DT_END_ELLIPSIS;
    RECT measured = area;
    DrawTextW(memory, text.c_str(), length, &measured, kFormat | DT_CALCRECT);
    RECT target = area;
    const int textHeight = measured.bottom - measured.top;
    if (textHeight < area.bottom - area.top) {
      target.top += (area.bottom - area.top - textHeight) / 2;
    }
    DrawTextW(memory, text.c_str(), length, &target, kFormat);
    SelectObject(memory, oldFont);

    BitBlt(screen, 0, 0, area.right, area.bottom, memory, 0, 0, SRCCOPY);
    SelectObject(memory, oldBitmap);
    DeleteDC(memory);
    EndPaint(window_, &paint);
  }

  HWND window_ = nullptr;
  HFONT font_;
  COLORREF color_;
  COLORREF fontColor_;
  int height_;
  PanelAlign align_;
  std::function<void()> relayout_;
};

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
};

// One pending call, as a WM_TIMER of the main window.
class WindowTimer final : public Timer {
 public:
  explicit WindowTimer(UINT_PTR id) : id_(id) {}
  ~WindowTimer() override { Stop(); }

  void Attach(HWND window) { window_ = window; }

  void Start(std::chrono::milliseconds delay, std::function<void()> due) override {
    Stop();
    if (window_ == nullptr) return;
    due_ = std::move(due);
    SetTimer(window_, id_, static_cast<UINT>(delay.count()), nullptr);
  }

  void Stop() override {
    if (window_ != nullptr) KillTimer(window_, id_);
    due_ = nullptr;
  }

  bool Pending() const override { return static_cast<bool>(due_); }

  // True when `id` was this timer's.
  bool Fire(UINT_PTR id) {
    if (id != id_) return false;
    if (window_ != nullptr) KillTimer(window_, id_);
    auto due = std::move(due_);
    due_ = nullptr;
    if (due) due();
    return true;
  }

 private:
  UINT_PTR id_;
  HWND window_ = nullptr;
  std::function<void()> due_;
};

class MessagePump final : public EventPump {
 public:
  void ProcessPendingMessages() override {
    // Bounded, so that messages posted while dispatching cannot hold it here.
    MSG message;
    for (int i = 0; i < 100 && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE); ++i) {
      if (message.message == WM_QUIT) {
        // For the loop that ends on it.
        PostQuitMessage(static_cast<int>(message.wParam));
        return;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  void WaitForMessages(std::chrono::steady_clock::time_point deadline) override {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Asleep until a message comes (the engine answers through them) or
    // the deadline; messages already queued end it at once.
    if (left.count() > 0) {
      // No handles to wait for, so none to pass.
      // cppcheck-suppress nullPointer
      MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                  MWMO_INPUTAVAILABLE);
    }
    ProcessPendingMessages();
  }
};

}  // namespace

}  // namespace nolva::platform::win32

namespace nolva::platform {

using namespace win32;

struct MainForm::Impl {
  OleApartment ole;  // first in, last out: WebView2 needs an STA thread
  FormDescription description{Resource(L"NOLVAFRM")};
  UniqueGdi<HBRUSH> background;
  UniqueGdi<HFONT> font;
  HWND window = nullptr;
  int borderWidth = 0;
  std::unique_ptr<Win32WindowPort> windowPort;
  std::unique_ptr<Win32PanelPort> panel;
  std::unique_ptr<Win32WebBrowser> browser;
  SteadyClock clock;
  MessagePump pump;
  WindowTimer widgetTimer{kWidgetTimerId};
  WindowTimer retryTimer{kRetryTimerId};
  std::unique_ptr<TNolvaFrm> form;
  // Started minimised or maximised: the frame is checked, and an activation
  // while minimised is acted on, once the window is restored.
  bool frameCheckPending = false;
  bool activationPending = false;

  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (impl != nullptr && impl->form) {
      switch (message) {
        case WM_ACTIVATE:
          // Handled from the loop, after the activation itself: InitNolva
          // pumps messages for a while.
          if (LOWORD(wParam) != WA_INACTIVE) PostMessageW(window, kActivatedMessage, 0, 0);
          break;
        case kActivatedMessage:
          // Activated while minimised (a host's minimised start): the web
          // view comes up once the user restores the window.
          if (IsIconic(window)) {
            impl->activationPending = true;
            return 0;
          }
          impl->form->HolvexEditFormActivate();
          return 0;
        case kRestoredMessage:
          impl->Restored();
          return 0;
        case kShownMessage:
          // Shown minimised: as for an activation, once it is restored.
          if (IsIconic(window)) {
            impl->activationPending = true;
            return 0;
          }
          impl->form->FormShown();
          return 0;
        case WM_CLOSE:
          if (impl->form->FormCloseQuery()) impl->Close();
          return 0;
        case WM_SIZE:
          impl->Layout();
          if ((impl->frameCheckPending || impl->activationPending) && wParam != SIZE_MINIMIZED) {
            PostMessageW(window, kRestoredMessage, 0, 0);
          }
          return 0;
        case WM_MOVE:
          if (impl->browser) impl->browser->ParentMoved();
          break;
        case WM_SETFOCUS:
          if (impl->browser) impl->browser->Focus();
          break;
        case WM_TIMER:
          if (impl->widgetTimer.Fire(wParam) || impl->retryTimer.Fire(wParam)) return 0;
          break;
        case WM_KEYDOWN:
          if (impl->browser && impl->browser->KeyDown(static_cast<UINT>(wParam))) return 0;
          break;
        case WM_ERASEBKGND: {
          RECT area;
          GetClientRect(window, &area);
          FillRect(reinterpret_cast<HDC>(wParam), &area, impl->background.get());
          return 1;
        }
        case WM_DPICHANGED:
          return 0;  // sizes are device pixels: nothing is scaled
        case WM_DESTROY:
          // Destroyed by something else than the end of Run (a session
          // ending): the loop must not wait for a window that is gone.
          PostQuitMessage(0);
          break;
        default:
          break;
      }
    }
    if (message == WM_NCDESTROY) SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    return DefWindowProcW(window, message, wParam, lParam);
  }

  // The panel on its edge, the web view over the rest, inside the border.
  void Layout() {
    if (!panel || !browser) return;
    RECT client;
    GetClientRect(window, &client);
    const int left = client.left + borderWidth;
    const int top = client.top + borderWidth;
    const int width = std::max(0, static_cast<int>(client.right) - borderWidth - left);
    const int height = std::max(0, static_cast<int>(client.bottom) - borderWidth - top);
    const int panelHeight = std::min(panel->Height(), height);
    const int browserHeight = height - panelHeight;
    const bool panelOnTop = panel->Align() == PanelAlign::Top;
    // Painted anew where they land: bits copied from the old places would
    // leave the panel's old text behind.
    constexpr UINT kMove = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS;
    SetWindowPos(panel->Handle(), nullptr, left, panelOnTop ? top : top + browserHeight, width,
                 panelHeight, kMove);
    SetWindowPos(browser->Host(), nullptr, left, panelOnTop ? top + panelHeight : top, width,
                 browserHeight, kMove);
  }

  void Restored() {
    if (IsIconic(window)) return;
    // Docked against the frame the system really draws, as after a normal
    // first show; a maximised window keeps that for its restored size.
    if (frameCheckPending && !IsZoomed(window)) {
      frameCheckPending = false;
      form->FormFrameKnown();
    }
    if (activationPending) {
      activationPending = false;
      form->HolvexEditFormActivate();
    }
  }

  void Close() {
    if (browser) browser->DismissQuestions();
    ShowWindow(window, SW_HIDE);
    PostQuitMessage(0);
  }
};

MainForm::MainForm() : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  const FormDescription& d = impl.description;
  impl.background.reset(CreateSolidBrush(ToColorRef(d.Color("NolvaFrm.Color"))));
  impl.font.reset(CreateFontW(-d.Number("NolvaFrm.Font.Height"), 0, 0, 0,
                              d.Flag("NolvaFrm.Font.Bold") ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                              FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                              CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS,
                              d.WideText("NolvaFrm.Font.Name").c_str()));
  impl.borderWidth = d.Number("NolvaFrm.BorderWidth");

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const std::wstring className = d.WideText("NolvaFrm.ClassName");
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &Impl::Proc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hIcon = LoadIconW(instance, L"NOLVA");
  windowClass.lpszClassName = className.c_str();
  RegisterClassExW(&windowClass);

  // Sizeable, with system menu, minimise and maximise: the default frame.
  constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  const int clientWidth = d.Number("NolvaFrm.ClientWidth");
  const int clientHeight = d.Number("NolvaFrm.ClientHeight");
  RECT outer{0, 0, clientWidth, clientHeight};
  AdjustWindowRectEx(&outer, kStyle, FALSE, 0);
  impl.window = CreateWindowExW(0, className.c_str(), d.WideText("NolvaFrm.Caption").c_str(),
                                kStyle, CW_USEDEFAULT, CW_USEDEFAULT, outer.right - outer.left,
                                outer.bottom - outer.top, nullptr, nullptr, instance, &impl);
  if (impl.window == nullptr) throw std::runtime_error("cannot create the window");
  // The frame the system really draws may differ from the estimate.
  RECT window;
  RECT client;
  GetWindowRect(impl.window, &window);
  GetClientRect(impl.window, &client);
  SetWindowPos(impl.window, nullptr, 0, 0,
               clientWidth + (window.right - window.left) - client.right,
               clientHeight + (window.bottom - window.top) - client.bottom,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  impl.windowPort = std::make_unique<Win32WindowPort>(impl.window, [&impl] { impl.Close(); });
  impl.panel =
      std::make_unique<Win32PanelPort>(impl.window, d, impl.font.get(), [&impl] { impl.Layout(); });
  impl.browser = std::make_unique<Win32WebBrowser>(impl.window, impl.background.get(),
                                                   std::string(Resource(L"WIDGETWATCH")));
  impl.widgetTimer.Attach(impl.window);
  impl.retryTimer.Attach(impl.window);
  impl.form = std::make_unique<TNolvaFrm>(
      NolvaComponents{*impl.windowPort, *impl.panel, *impl.browser, impl.clock, impl.pump,
                      impl.widgetTimer, impl.retryTimer},
      page::SplitLines(Resource(d.WideText("QZEScripts.HTMLDoc").c_str())),
      page::SplitLines(Resource(d.WideText("QZCScripts.HTMLDoc").c_str())),
      PageFilePath(Utf8(ExecutableFolder()), '\\'));
  impl.Layout();
}

MainForm::~MainForm() {
  Impl& impl = *impl_;
  impl.form.reset();
  impl.widgetTimer.Stop();
  impl.retryTimer.Stop();
  impl.browser.reset();
  impl.panel.reset();
  if (impl.window != nullptr) DestroyWindow(impl.window);
}

TNolvaFrm& MainForm::Form() {
  return *impl_->form;
}

void MainForm::Run() {
  Impl& impl = *impl_;
  impl.form->FormCreate();
  impl.form->FormShow();
  // Shown cloaked: only now does DWM know the visible frame, and the window
  // must not be seen before it sits where it belongs.
  BOOL cloak = TRUE;
  const bool cloaked =
      SUCCEEDED(DwmSetWindowAttribute(impl.window, DWMWA_CLOAK, &cloak, sizeof cloak));
  // A host may start the program minimised, maximised or hidden
  // (STARTUPINFO); Windows applies that to this first show. Minimised or
  // maximised, the window docked above is where it is restored to, and its
  // frame is checked then: a minimised window's rectangle is no place to
  // dock from. A hidden start is shown as usual: its user could neither
  // see nor close it.
  ShowWindow(impl.window, SW_SHOWDEFAULT);
  if (!IsWindowVisible(impl.window)) ShowWindow(impl.window, SW_SHOWNORMAL);
  if (IsIconic(impl.window) || IsZoomed(impl.window)) {
    impl.frameCheckPending = true;
  } else {
    impl.form->FormFrameKnown();
  }
  if (cloaked) {
    cloak = FALSE;
    DwmSetWindowAttribute(impl.window, DWMWA_CLOAK, &cloak, sizeof cloak);
  }
  UpdateWindow(impl.window);
  // A window shown while another program keeps the foreground is never
  // activated; being on screen is enough to start.
  PostMessageW(impl.window, kShownMessage, 0, 0);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace nolva::platform
