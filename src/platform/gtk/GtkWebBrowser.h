// WebBrowser on WebKitGTK: the web view is created on the first navigation,
// once the engine's helpers are known to start.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BrowserPolicy.h"
#include "Nolva.h"
#include "Permissions.h"
#include "platform/Platform.h"
#include "platform/gtk/EngineProbe.h"
#include "platform/gtk/FrozenWatch.h"

namespace nolva::platform::gtk {

// Settings the web view is created with.
struct WebViewEnvironment {
  // The browser version the page was made for; WebKitGTK 2.40 or newer is
  // required at build time instead.
  const char* targetCompatibleBrowserVersion = "117.0.2045.28";
  // Folder name, the same for every start, under the per-user data folder
  // (cookies, storage) and the per-user cache folder.
  const char* userDataFolderName = "Nolva.WebView2";
  bool allowSingleSignOnUsingOSPrimaryAccount = false;
};

// Starts checking the engine's helper processes; best as early as possible,
// so that the answer is in by the time the window asks for its web view.
std::unique_ptr<EngineProbe> StartEngineProbe();

class GtkWebBrowser final : public WebBrowser {
 public:
  // `host` receives the web view once it is created and `engine` has found
  // the engine working.
  GtkWebBrowser(GtkContainer* host, const WebViewEnvironment& environment,
                std::unique_ptr<EngineProbe> engine);
  ~GtkWebBrowser() override;

  void Prepare(const std::string& neededAddress) override;
  void Navigate(const std::string& address) override;
  bool WebViewExists() const override { return exists_; }
  std::uint64_t EngineWork() override;
  bool NavigateToPage(const std::string& path, const std::string& bytes) override;
  void Reload() override;
  void EndWebProcess() override;
  void GiveUp() override;
  void SetEvents(WebBrowserEvents* events) override { events_ = events; }

 private:
  void OnProbeResult(EngineProbe::Result result);
  // Loads the page's own bytes under its address.
  void LoadPage();
  void CreateWebView();
  // Has a script of our own report the chat widget's start or failure.
  void WatchWidget(WebKitWebContext* context);
  // Gives the watcher of the next document its own secrets.
  void ArmWatch();
  // One more (+1) or one fewer (-1) resource of the document shown now on
  // its way; tells the events when that starts or stops.
  // The widget module's body began or stopped arriving.
  void Arriving(bool arriving);
  void WatchStall();
  // Says PageReceiving on a change.
  void ReportReceiving();
  // Whether `uri` is the assistant page itself (a fragment of it included).
  bool OnPage(const char* uri) const;
  // Carries out the policy's verdict on a decision of the engine.
  gboolean Carry(WebKitPolicyDecision* decision, const NavigationDecision& verdict);
  // Hands an address the policy let out to the default browser or mail
  // program.
  void OpenOutside(const std::string& address);
  gboolean DecideResponse(WebKitResponsePolicyDecision* decision);
  void OnCommitted();
  void AskPermission(WebKitPermissionRequest* request);
  // Puts the next waiting permission question on screen, if none is.
  void AskNext();
  void Settle(PermissionQueue::Id id, bool allowed);
  // Says no to every open question, as closing each would.
  void DenyOpenQuestions();
  void Zoom(int steps);

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                               GError* error, gpointer self);
  // The widget watcher's report: started, or failed.
  void OnWatchRequest(WebKitURISchemeRequest* request);
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean OnPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request,
                                      gpointer self);
  static void OnResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource,
                                    WebKitURIRequest* request, gpointer self);
  void OnResourceFinished(WebKitWebResource* resource);
  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer self);
  static gboolean OnContextMenu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                WebKitHitTestResult* hit, gpointer self);
  static gboolean OnKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean OnKeyRelease(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean OnFocusOut(GtkWidget* widget, GdkEventFocus* event, gpointer self);
  // Whether `event` is a press already seen: the engine hands a key the page
  // left unhandled back to the window, the same event once more.
  bool HandedBack(const GdkEventKey* event);
  static gboolean OnCloseRequest(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean OnScroll(GtkWidget* widget, GdkEventScroll* event, gpointer self);
  static gboolean OnButtonRelease(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static void OnResponsiveChanged(WebKitWebView* view, GParamSpec* property, gpointer self);
  // A web process is suspect (FrozenWatch): the page is asked a question
  // it must answer, unless one is open.
  void AskPage();
  // The page answered the open question.
  void PageAnswered();
  // The open question, if any, counts no more (a new document, its process
  // ended).
  void DropQuestion();
  static void OnNetworkChanged(GNetworkMonitor* monitor, gboolean available, gpointer self);

  GtkContainer* host_;  // strong reference
  WebViewEnvironment environment_;
  std::unique_ptr<EngineProbe> probe_;
  WebKitWebView* view_ = nullptr;  // strong reference
  GtkWidget* toplevel_ = nullptr;  // strong reference, for keys and dialogs
  GNetworkMonitor* network_;       // strong reference
  bool networkUp_ = true;
  WebBrowserEvents* events_ = nullptr;
  std::string pageUri_;          // the page the view must stay on, once navigated
  GBytes* pageBytes_ = nullptr;  // what it shows there, strong reference
  BrowserPolicy policy_;
  PageLoad load_ = 0;  // the page's document shown now
  // The main frame shows one of the page's documents; its address may have
  // changed within the document since (history.replaceState).
  bool pageDocument_ = false;
  std::uint64_t steps_ = 0;  // of the engine's start: the check's result, loads of the empty page
  // Its widget module: whether its response is in and its body is not, and
  // whether its body stalled (nothing came for kModuleStallLimit).
  bool arriving_ = false;
  bool stalled_ = false;
  bool reportedReceiving_ = false;
  // Looks at the network process's reads once a second while the module
  // arrives, and only then.
  guint stallWatch_ = 0;
  std::optional<std::uint64_t> lastRead_;
  TimePoint lastReadChange_{};
  std::string module_;  // the widget module's address
  // Looks at the web processes off the main thread, from the web view's
  // creation on.
  std::unique_ptr<FrozenWatch> frozenWatch_;
  // The question put to the page on a suspicion: the secret its answer
  // carries (empty: none open) and its bound (kAnswerWithinSeconds); and
  // whether its silence was reported as the web process not answering.
  std::string question_;
  guint questionLimit_ = 0;
  bool toldUnanswered_ = false;
  WheelZoom wheel_;
  // Keys pressed and not released yet (hardware key codes): a press of one
  // of them is the keyboard's repeat.
  std::vector<guint16> held_;
  // The last presses seen (time, key code), to know one handed back; and the
  // last release, which a repeat without detectable auto-repeat follows at
  // the same time.
  std::vector<std::pair<guint32, guint16>> seen_;
  std::pair<guint32, guint16> released_{0, 0};
  PermissionQueue questions_;
  // Requests waiting for an answer, strong references.
  std::map<PermissionQueue::Id, WebKitPermissionRequest*> requests_;
  PermissionQueue::Id lastRequest_ = 0;
  GtkWidget* dialog_ = nullptr;  // the question on screen, ours to destroy
  std::string needed_;           // the origin the page will load from first
  std::string watcher_;          // the widget watcher's code
  // The watcher's secrets: those the document shown now may hold, and those
  // armed for loads asked for since, which take over only once one of them
  // commits. A load refused or cut short never blinds the watcher of the
  // document shown.
  struct WatchSecrets {
    std::string started;
    std::string failed;
    std::string navigation;  // for the navigations it holds
  };
  std::vector<WatchSecrets> shownWatch_;
  std::vector<WatchSecrets> nextWatch_;
  // This object, for callbacks of the engine that may come after it is gone.
  std::shared_ptr<GtkWebBrowser*> self_ = std::make_shared<GtkWebBrowser*>(this);
  guint recheckLimit_ = 0;  // looks at a check before a reload, once a second
  std::optional<EngineWait> recheckWait_;
  bool prepared_ = false;
  bool creationRequested_ = false;
  bool putBack_ = false;    // the page was loaded again for a file read from disk
  bool gaveUp_ = false;
  bool blankFailed_ = false;
  bool exists_ = false;
};

}  // namespace nolva::platform::gtk
