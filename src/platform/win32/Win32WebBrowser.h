// WebBrowser on WebView2. The loader library is taken from the program's own
// folder at run time; without it, or without a runtime, the web view simply
// never exists. The web view lives in a child window of its own.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Permissions.h"
#include "platform/Platform.h"
#include "platform/win32/ComObjects.h"
#include "platform/win32/Win32Support.h"

namespace nolva::platform::win32 {

class Win32WebBrowser final : public WebBrowser {
 public:
  // Creates the web view's host window inside `parent`; `background` paints
  // it while there is no web view (not owned). `watchScript` is the widget
  // watcher, the body of a function of `report`.
  Win32WebBrowser(HWND parent, HBRUSH background, std::string watchScript);
  ~Win32WebBrowser() override;
  Win32WebBrowser(const Win32WebBrowser&) = delete;
  Win32WebBrowser& operator=(const Win32WebBrowser&) = delete;

  // The host window, for the form's layout.
  HWND Host() const { return host_; }

  void Navigate(const std::string& address) override;
  bool WebViewExists() const override { return exists_; }
  bool NavigateToPage(const std::string& path, const std::string& bytes) override;
  void Reload() override;
  void GiveUp() override;
  void SetEvents(WebBrowserEvents* events) override { events_ = events; }

  // The browser's keys (reload, zoom) pressed anywhere in the window; true
  // when taken.
  bool KeyDown(UINT virtualKey);
  // The window moved: the web view places its pop-ups anew.
  void ParentMoved();
  // The window got the keyboard focus: it goes on to the page.
  void Focus();
  // The window is closing: open questions end, unanswered means no.
  void DismissQuestions();

 private:
  struct Question;
  // Lets handlers that outlive the browser find out that it is gone.
  struct Alive {
    Win32WebBrowser* browser;
  };

  static LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void StartEnvironment();
  HRESULT OnEnvironment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT OnController(HRESULT result, ICoreWebView2Controller* controller);
  void Configure();
  void Drop();
  // Calls `method` for each event of `source` until the web view goes.
  template <typename Source, typename Handler, typename Args>
  void Listen(Source* source,
              HRESULT (STDMETHODCALLTYPE Source::*add)(Handler*, EventRegistrationToken*),
              HRESULT (STDMETHODCALLTYPE Source::*remove)(EventRegistrationToken), REFIID iid,
              HRESULT (Win32WebBrowser::*method)(Args*));
  void Resize();
  // Whether `uri` is the assistant page itself (a fragment of it included).
  bool OnPage(const std::wstring& uri) const;
  void LoadPage();
  void OpenOutside(const std::wstring& uri, bool userGesture);
  void Zoom(int steps);
  void AskNext();
  void OpenPending();

  HRESULT OnPermissionRequested(ICoreWebView2PermissionRequestedEventArgs* args);
  HRESULT OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT OnNavigationCompleted(ICoreWebView2NavigationCompletedEventArgs* args);
  HRESULT OnNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT OnWebResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT OnWebMessageReceived(ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT OnProcessFailed(ICoreWebView2ProcessFailedEventArgs* args);
  HRESULT OnDownloadStarting(ICoreWebView2DownloadStartingEventArgs* args);
  HRESULT OnContextMenuRequested(ICoreWebView2ContextMenuRequestedEventArgs* args);
  HRESULT OnAcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventArgs* args);

  std::shared_ptr<Alive> alive_;
  HWND parent_;
  HWND host_ = nullptr;
  HBRUSH background_;
  std::string watchScript_;
  // Never freed: the runtime it started may still be finishing work on its
  // own threads when the browser goes, and the process ends soon after.
  HMODULE loader_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webView_;
  std::vector<std::function<void()>> removers_;  // event registrations
  WebBrowserEvents* events_ = nullptr;
  std::wstring pageUri_;    // the page the view must stay on, once navigated
  std::wstring pagePlain_;  // pageUri_ unescaped, for comparisons
  std::string pageBytes_;   // what it shows there
  PageLoad load_ = 0;       // the page's document now
  PermissionMemory permissions_;
  std::deque<std::unique_ptr<Question>> questions_;  // waiting for the user
  HWND questionWindow_ = nullptr;                    // the question on screen
  std::vector<std::wstring> toOpen_;                 // addresses for the default browser
  bool asking_ = false;
  bool dismissed_ = false;
  bool creationRequested_ = false;
  bool gaveUp_ = false;
  bool blankFailed_ = false;
  bool exists_ = false;
};

}  // namespace nolva::platform::win32
