// WebBrowser on WebView2. The loader library is taken from the program's own
// folder at run time; without it, or without a runtime, the web view simply
// never exists. The web view lives in a child window of its own.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BrowserPolicy.h"
#include "Nolva.h"
#include "platform/Platform.h"
#include "platform/win32/ComObjects.h"
#include "platform/win32/MemoryWatch.h"
#include "platform/win32/NetworkWatch.h"
#include "platform/win32/Win32Support.h"

namespace nolva::platform::win32 {

// What each of the page's render processes may commit, as on Linux.
inline constexpr SIZE_T kWebProcessMemoryLimit = SIZE_T{1024} << 20;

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

  void Prepare(const std::string& neededAddress) override;
  void Navigate(const std::string& address) override;
  bool WebViewExists() const override { return exists_; }
  // The steps of its start the runtime completed.
  std::uint64_t EngineWork() override { return steps_; }
  bool NavigateToPage(const std::string& path, const std::string& bytes) override;
  // Reloads the page, or, when the browser process ended, starts a new one
  // and shows the page there.
  void Reload() override;
  void GiveUp() override;
  // The page's render processes, by the runtime's process information;
  // without one, the browser process.
  void EndWebProcess() override;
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
  struct Request;
  // Lets handlers that outlive the browser find out that it is gone.
  struct Alive {
    Win32WebBrowser* browser;
  };

  static LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  // False when the engine cannot even be asked for an environment.
  bool StartEnvironment();
  HRESULT OnEnvironment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT OnController(HRESULT result, ICoreWebView2Controller* controller);
  // False when the view cannot be made ready (its watcher not in place).
  bool Configure();
  // View `view` failed to start: it is let go.
  void ViewFailed(int view);
  // A new browser could not be started after the old one ended.
  void RecreationFailed();
  void ForgetSavedPermissions();
  // A step of view `view` done (later views ignore earlier views' steps).
  void StartupStepDone(int view);
  // The web view exists once its first, empty page loaded, the profile's
  // saved answers are forgotten and the widget watcher is in place; a view
  // made after the browser process ended, once its watcher is in place.
  void MaybeExists();
  // Lets go of the controller and its web view; `exists_` stays as it is.
  void DropView();
  void Drop();
  // Calls `method` for each event of `source` until the web view goes.
  template <typename Source, typename Handler, typename Args>
  void Listen(Source* source,
              HRESULT (STDMETHODCALLTYPE Source::*add)(Handler*, EventRegistrationToken*),
              HRESULT (STDMETHODCALLTYPE Source::*remove)(EventRegistrationToken), REFIID iid,
              HRESULT (Win32WebBrowser::*method)(Args*));
  void Resize();
  bool AddPageFilter();
  // The program's own navigation to the page.
  bool LoadPage();
  void BrowserGone();
  void Recreate();
  // Looks at a new browser's start, once a second, until it is up or over.
  void WatchRecreation();
  void UserInput(bool userInitiated);
  // Notes the kind of the system's input events that came in so far.
  void ReadRawInput(HRAWINPUT input);
  void Carry(const NavigationDecision& decision);
  // False, and the page put back, when the main frame shows another document.
  bool CheckCommit();
  void Zoom(int steps);
  // The engine's zoom changed by the user's own doing.
  void ZoomChanged();
  void AskNext();
  // Answers request `id` and lets the page go on.
  void Settle(PermissionQueue::Id id, bool allowed);
  void OpenPending();

  HRESULT OnPermissionRequested(ICoreWebView2PermissionRequestedEventArgs* args);
  HRESULT OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT OnContentLoading(ICoreWebView2ContentLoadingEventArgs* args);
  HRESULT OnNavigationCompleted(ICoreWebView2NavigationCompletedEventArgs* args);
  HRESULT OnNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT OnWebResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT OnWebMessageReceived(ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT OnWebResourceResponseReceived(ICoreWebView2WebResourceResponseReceivedEventArgs* args);
  // One more (+1) or one fewer (-1) resource of the document now on its
  // way; tells the events when that starts or stops.
  void Arriving(int change);
  // Body `id` completed, or is given up on (kContentLimit).
  void ContentDone(std::uint64_t id);
  void WatchContents();
  // The page answers again (a message, a new document) after it had not.
  void Answering();
  // The runtime's processes and their kinds, as its process information
  // names them; none where it has none.
  std::vector<std::pair<COREWEBVIEW2_PROCESS_KIND, DWORD>> RuntimeProcesses();
  // Follows the runtime's process information: each render process it lists
  // is bounded (kWebProcessMemoryLimit) once.
  void ListenToProcesses();
  void BoundRenderers();
  HRESULT OnProcessFailed(ICoreWebView2ProcessFailedEventArgs* args);
  HRESULT OnDownloadStarting(ICoreWebView2DownloadStartingEventArgs* args);
  HRESULT OnSaveAsUIShowing(ICoreWebView2SaveAsUIShowingEventArgs* args);
  HRESULT OnContextMenuRequested(ICoreWebView2ContextMenuRequestedEventArgs* args);
  HRESULT OnAcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventArgs* args);

  std::shared_ptr<Alive> alive_;
  std::unique_ptr<NetworkWatch> network_;
  HWND parent_;
  HWND host_ = nullptr;
  HBRUSH background_;
  std::string watchScript_;
  // Never freed: the runtime it started may still be finishing work on its
  // own threads when the browser goes, and the process ends soon after.
  HMODULE loader_ = nullptr;
  std::wstring userDataFolder_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webView_;
  std::vector<std::function<void()>> removers_;  // event registrations
  WebBrowserEvents* events_ = nullptr;
  BrowserPolicy policy_;
  std::wstring pageUri_;             // the page the view must stay on, once navigated
  std::string pageBytes_;            // what it shows there
  std::set<UINT64> ownNavigations_;  // the engine's ids of the program's loads
  PageLoad load_ = 0;                // the page's document now
  bool pageDocument_ = false;        // the main frame shows one of the page's documents
  double zoom_ = 1.0;                // the window's zoom, the user's included
  int arriving_ = 0;                 // its resources whose body is on its way
  // The widget module's address: only its load counts as the page's arriving
  // (a request the widget keeps open, an event stream, never ends).
  std::wstring moduleAddress_;
  std::map<std::uint64_t, TimePoint> contents_;  // those bodies, since their response
  std::uint64_t lastContent_ = 0;
  bool widgetStarted_ = false;       // its widget said it runs
  std::optional<DWORD> usedInput_;   // the input event that authorised last
  // The last input event the program saw: a button pressed (and perhaps
  // let go), a key pressed (and perhaps let go), or anything else.
  struct SeenInput {
    enum class Kind { Press, Key, Other } kind = Kind::Other;
    Key key = Key::Other;
    KeyModifiers modifiers;
    DWORD time = 0;  // as GetLastInputInfo counts it
  };
  std::optional<SeenInput> lastInput_;
  PermissionQueue permissions_;
  PermissionQueue::Id lastRequest_ = 0;
  std::map<PermissionQueue::Id, std::unique_ptr<Request>> requests_;  // waiting
  HWND questionWindow_ = nullptr;                                     // the question on screen
  std::vector<std::wstring> toOpen_;  // addresses for the default browser
  bool askPosted_ = false;
  bool prepared_ = false;  // the engine was started before the window asked
  bool creationRequested_ = false;
  bool recreating_ = false;
  bool browserGone_ = false;  // the browser process ended; no new view is ready yet
  int attempt_ = 0;           // the environments asked for so far
  bool unresponsive_ = false;  // the runtime said the page stopped answering
  int ending_ = 0;             // render processes the program ended, not yet reported
  // The render processes bounded so far, by id: when each was created (an
  // id can be reused) and the job that bounds it, or where Windows took it
  // in no job, the process for memoryWatch_.
  struct RenderJob {
    std::uint64_t created = 0;
    UniqueHandle job;
    std::shared_ptr<void> watched;
  };
  std::map<DWORD, RenderJob> renderJobs_;
  // Ends those Windows took in no job once they commit past the bound; its
  // thread is joined when the browser goes.
  MemoryWatch memoryWatch_{kWebProcessMemoryLimit};
  std::optional<EngineWait> recreationWait_;  // a new browser's start, judged
  int view_ = 0;              // the views made so far
  bool gaveUp_ = false;
  bool blankFailed_ = false;
  bool blankLoaded_ = false;
  std::uint64_t steps_ = 0;  // completions and events of the runtime
  int startupPending_ = 0;  // the view's steps not done yet (watcher, saved permissions)
  bool exists_ = false;
};

}  // namespace nolva::platform::win32
