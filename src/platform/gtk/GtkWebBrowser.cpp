#include "platform/gtk/GtkWebBrowser.h"

#include <glib/gstdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include "Languages.h"
#include "Links.h"
#include "Nolva.h"
#include "platform/gtk/PageProducer.h"
#include "platform/gtk/ProcessWork.h"

namespace nolva::platform::gtk {

namespace {

constexpr const char* kBlank = "about:blank";
constexpr const char* kResourceUri = "nolva-uri";
constexpr const char* kResourceFailed = "nolva-failed";
constexpr const char* kResourceCut = "nolva-cut";
constexpr const char* kResourceLoad = "nolva-load";
constexpr const char* kResourceArriving = "nolva-arriving";
// What the engine's network process is called in /proc.
constexpr const char* kNetworkProcessName = "WebKitNetworkPr";
// The web process's bound (see CreateWebView).
constexpr guint kWebProcessMemoryLimitMb = 1024;
constexpr double kWebProcessMemoryPollSeconds = 5;
// A question put to a suspect page (AskPage) not answered within this is
// the same evidence as the engine finding its web process not answering.
constexpr guint kAnswerWithinSeconds = 3;

// The widget watcher runs in a script world of its own, where the page can
// neither see nor change its code or its globals. It reports by fetching an
// address of a scheme of ours: a script message would start a JavaScript
// engine in this process, kept alive for seconds after each message. A fetch
// started by a script of another world is exempt from the page's
// Content-Security-Policy (an image is not: it loads later, under the page's
// rules), and leaves no trace the page can read. The address carries a
// secret made anew for each load of the page, so only the watcher of the
// document loaded last can report.
constexpr const char* kWatchWorld = "nolva";
constexpr const char* kWatchScheme = "nolva-watch";
constexpr const char* kWatchScript = "/org/nolva/page/widget-watch.js";

// Holds the main frame's navigations away from the page `page`, as the body
// of a function of `page` and `ask(uri, gesture)`, which tells the program;
// `gesture`: the user's action started it (a link followed, a script
// running on a click). Runs in the watcher's world on every document of the
// main frame, and holds only on the page's.
constexpr const char* kHoldNavigations = R"(
const plain = (uri) => {
  const address = uri.split('#')[0];
  try {
    return decodeURI(address);
  } catch {
    return address;
  }
};
if (typeof navigation === 'undefined' || plain(location.href) !== plain(page)) return;
navigation.addEventListener('navigate', (event) => {
  if (event.hashChange || !event.cancelable) return;
  const uri = event.destination.url;
  if (plain(uri) === plain(page)) return;
  event.preventDefault();
  ask(uri, event.userInitiated || (navigator.userActivation ? navigator.userActivation.isActive : false));
});)";

// `text` as a JavaScript string literal.
std::string JsString(std::string_view text) {
  std::string literal = "\"";
  for (const char c : text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(c);
    if (g_ascii_isalnum(c) || byte >= 0x80 ||
        std::string_view("/:.-_~%?&=+,;@!$*()").find(c) != std::string_view::npos) {
      literal += c;
    } else {
      literal += "\\u00";
      literal += kHex[byte >> 4];
      literal += kHex[byte & 15];
    }
  }
  return literal + "\"";
}

// 128 random bits, in hex.
std::string RandomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) g_error("no random numbers: %s", g_strerror(errno));
    got += static_cast<size_t>(n);
  }
  std::string token;
  for (const unsigned char b : bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// An empty answer to a request for an address of ours.
void AnswerNothing(WebKitURISchemeRequest* request) {
  g_autoptr(GInputStream) nothing = g_memory_input_stream_new();
  webkit_uri_scheme_request_finish(request, nothing, 0, "text/plain");
}

TimePoint Now() {
  return std::chrono::steady_clock::now();
}

Key KeyOf(guint keyval) {
  switch (keyval) {
    case GDK_KEY_F5:
      return Key::F5;
    case GDK_KEY_r:
    case GDK_KEY_R:
      return Key::R;
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      return Key::Plus;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      return Key::Minus;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      return Key::Zero;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      return Key::Enter;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab:
      return Key::Tab;
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
      return Key::Space;
    case GDK_KEY_v:
    case GDK_KEY_V:
      return Key::V;
    case GDK_KEY_Insert:
    case GDK_KEY_KP_Insert:
      return Key::Insert;
    case GDK_KEY_Paste:
      return Key::Paste;
    default:
      return g_unichar_isgraph(gdk_keyval_to_unicode(keyval)) ? Key::Character : Key::Other;
  }
}

const char* RequestUri(WebKitNavigationAction* action) {
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

PermissionKind KindOf(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) return PermissionKind::Screen;
    const bool audio = webkit_user_media_permission_is_for_audio_device(media);
    const bool video = webkit_user_media_permission_is_for_video_device(media);
    if (audio && video) return PermissionKind::MicrophoneAndCamera;
    return video ? PermissionKind::Camera : PermissionKind::Microphone;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::Location;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::Notifications;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PermissionKind::Clipboard;
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return PermissionKind::MediaDevices;
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return PermissionKind::PointerLock;
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) {
    return PermissionKind::ProtectedContent;
  }
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) {
    return PermissionKind::WebsiteData;
  }
  return PermissionKind::Other;
}

bool IsTextAction(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<EngineProbe> StartEngineProbe() {
  // The engine's libraries count too: a helper is only as sound as they are.
  const LoadedEngine engine = FindLoadedEngine();
  // Where the loaded engine starts its helpers, which need not be where the
  // build machine had them. Where that cannot be known, nothing is checked.
  const std::string helpers = HelperFolderFor(engine.webkit, engine.named, NOLVA_WEBKIT_HELPER_DIR);
  std::vector<std::string> paths;
  if (!helpers.empty()) paths = {helpers + "/WebKitWebProcess", helpers + "/WebKitNetworkProcess"};
  g_autofree char* memory = g_build_filename(
      g_get_user_cache_dir(), WebViewEnvironment{}.userDataFolderName, "engine-checked", nullptr);
  return std::make_unique<EngineProbe>(paths, engine.libraries, memory);
}

GtkWebBrowser::GtkWebBrowser(GtkContainer* host, const WebViewEnvironment& environment,
                             std::unique_ptr<EngineProbe> engine)
    : host_(GTK_CONTAINER(g_object_ref(host))),
      environment_(environment),
      toplevel_(GTK_WIDGET(g_object_ref(gtk_widget_get_toplevel(GTK_WIDGET(host))))),
      network_(G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default()))),
      networkUp_(g_network_monitor_get_network_available(network_) != FALSE) {
  g_signal_connect(network_, "network-changed", G_CALLBACK(&GtkWebBrowser::OnNetworkChanged), this);
  g_signal_connect(toplevel_, "key-press-event", G_CALLBACK(&GtkWebBrowser::OnKeyPress), this);
  g_signal_connect(toplevel_, "key-release-event", G_CALLBACK(&GtkWebBrowser::OnKeyRelease), this);
  g_signal_connect(toplevel_, "focus-out-event", G_CALLBACK(&GtkWebBrowser::OnFocusOut), this);
  g_signal_connect(toplevel_, "delete-event", G_CALLBACK(&GtkWebBrowser::OnCloseRequest), this);
  probe_ = std::move(engine);
  probe_->OnResult([this](EngineProbe::Result result) { OnProbeResult(result); });
}

GtkWebBrowser::~GtkWebBrowser() {
  *self_ = nullptr;
  frozenWatch_.reset();
  DropQuestion();
  if (recheckLimit_ != 0) g_source_remove(recheckLimit_);
  if (stallWatch_ != 0) g_source_remove(stallWatch_);
  probe_.reset();
  DenyOpenQuestions();
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }
  g_signal_handlers_disconnect_by_data(toplevel_, this);
  g_object_unref(toplevel_);
  g_signal_handlers_disconnect_by_data(network_, this);
  g_object_unref(network_);
  g_object_unref(host_);
  if (pageBytes_ != nullptr) g_bytes_unref(pageBytes_);
}

void GtkWebBrowser::Prepare(const std::string& neededAddress) {
  if (prepared_ || gaveUp_) return;
  prepared_ = true;
  module_ = neededAddress;
  g_autoptr(GUri) uri = g_uri_parse(neededAddress.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri != nullptr && g_uri_get_host(uri) != nullptr) {
    g_autofree char* origin =
        g_uri_join(G_URI_FLAGS_NONE, g_uri_get_scheme(uri), nullptr, g_uri_get_host(uri),
                   g_uri_get_port(uri), "", nullptr, nullptr);
    needed_ = origin;
  }
  if (view_ == nullptr && probe_->result() == EngineProbe::Result::Ready) CreateWebView();
}

void GtkWebBrowser::Navigate(const std::string&) {
  if (creationRequested_ || gaveUp_) return;
  creationRequested_ = true;
  if (view_ != nullptr) return;  // started early
  if (probe_->result() == EngineProbe::Result::Ready) CreateWebView();
  // Pending: OnProbeResult creates it; Broken: it stays absent.
}

bool GtkWebBrowser::NavigateToPage(const std::string& path, const std::string& bytes) {
  if (!exists_) return false;
  g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return false;
  pageUri_ = uri;
  policy_.SetPage(PageAddress(pageUri_, false));
  if (pageBytes_ != nullptr) g_bytes_unref(pageBytes_);
  pageBytes_ = g_bytes_new(bytes.data(), bytes.size());
  LoadPage();
  return true;
}

void GtkWebBrowser::LoadPage() {
  // Two navigations of the main frame, the only ones the page may have.
  policy_.OwnLoadRequested(2);
  ArmWatch();
  // The engine lets a web process use file addresses freely (the page's
  // own in a folder whose name is not UTF-8, a file link on the page) only
  // after the view itself was asked for a file, as it was when it loaded the
  // file. So it is asked for the page file and, at once, for the bytes
  // instead: the second load replaces the first before that one starts.
  webkit_web_view_load_uri(view_, pageUri_.c_str());
  webkit_web_view_load_bytes(view_, pageBytes_, "text/html", "UTF-8", pageUri_.c_str());
}

void GtkWebBrowser::Reload() {
  if (!exists_ || pageBytes_ == nullptr) return;
  // A reload after a crash starts a new web process, and WebKit ends the
  // whole program when it cannot start one: an engine replaced since it was
  // checked (an upgrade while the program runs), or found broken, is checked
  // again first.
  if (probe_->result() == EngineProbe::Result::Ready && !probe_->Changed()) {
    LoadPage();
    return;
  }
  if (probe_->result() == EngineProbe::Result::Pending) return;  // its result reloads
  probe_ = probe_->Again();
  const auto checked = [this](EngineProbe::Result result) {
    if (result == EngineProbe::Result::Ready) {
      LoadPage();
    } else if (events_ != nullptr) {
      events_->PageLoadFailed();
    }
  };
  if (probe_->result() != EngineProbe::Result::Pending) {
    checked(probe_->result());
    return;
  }
  probe_->OnResult([this, checked](EngineProbe::Result result) {
    if (recheckLimit_ != 0) g_source_remove(std::exchange(recheckLimit_, 0u));
    checked(result);
  });
  // A helper that neither starts nor fails is no better than a broken one;
  // one still working at its start is waited for as the first one was.
  recheckWait_.emplace(Now());
  recheckLimit_ = g_timeout_add_seconds(
      static_cast<guint>(kEngineLookInterval.count()),
      [](gpointer self) -> gboolean {
        auto* browser = static_cast<GtkWebBrowser*>(self);
        const TimePoint now = Now();
        browser->recheckWait_->Look(now, browser->EngineWork());
        if (!browser->recheckWait_->Over(now)) return G_SOURCE_CONTINUE;
        browser->recheckLimit_ = 0;
        // Its helpers, working or not, are of no more use.
        browser->probe_->Abandon();
        if (browser->events_ != nullptr) browser->events_->PageLoadFailed();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkWebBrowser::EndWebProcess() {
  if (view_ == nullptr || !exists_) return;
  DropQuestion();
  // Reported as ended by the program (OnWebProcessTerminated): no crash.
  webkit_web_view_terminate_web_process(view_);
}

void GtkWebBrowser::OnResponsiveChanged(WebKitWebView* view, GParamSpec*, gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  if (!browser->exists_ || browser->events_ == nullptr) return;
  browser->events_->WebProcessResponsive(browser->load_,
                                         webkit_web_view_get_is_web_process_responsive(view) != FALSE);
}

void GtkWebBrowser::AskPage() {
  if (!exists_ || events_ == nullptr || !question_.empty()) return;
  // A script of the watcher's world: the page can neither see it nor
  // change what it does, and its Content-Security-Policy does not apply. It
  // runs only once the page's thread is free for it: a page busy for a
  // moment answers late, one frozen for good never does. It answers as the
  // watcher reports, by fetching an address of ours with a secret made for
  // this question: a result handed back would start a JavaScript engine in
  // this process.
  question_ = RandomToken();
  const std::string ask = std::string("fetch('") + kWatchScheme + ":" + question_ +
                          "', {mode: 'no-cors', cache: 'no-store'}).catch(() => {});";
  webkit_web_view_evaluate_javascript(view_, ask.c_str(), -1, kWatchWorld, nullptr, nullptr,
                                      nullptr, nullptr);
  // The question stays open after its bound: a late answer still clears.
  questionLimit_ = g_timeout_add_seconds(
      kAnswerWithinSeconds,
      [](gpointer self) -> gboolean {
        auto* browser = static_cast<GtkWebBrowser*>(self);
        browser->questionLimit_ = 0;
        browser->toldUnanswered_ = true;
        if (browser->events_ != nullptr) {
          browser->events_->WebProcessResponsive(browser->load_, false);
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkWebBrowser::PageAnswered() {
  question_.clear();
  if (questionLimit_ != 0) g_source_remove(std::exchange(questionLimit_, 0u));
  if (!std::exchange(toldUnanswered_, false) || events_ == nullptr) return;
  events_->WebProcessResponsive(load_, true);
}

void GtkWebBrowser::DropQuestion() {
  question_.clear();
  if (questionLimit_ != 0) g_source_remove(std::exchange(questionLimit_, 0u));
  toldUnanswered_ = false;
}

std::uint64_t GtkWebBrowser::EngineWork() {
  // The engine's helpers, and the check's, are this process's children.
  return steps_ + DescendantsWork(getpid());
}

void GtkWebBrowser::GiveUp() {
  gaveUp_ = true;
  // Nothing of the engine is used from now on: a check still pending ends
  // here, with its helpers, not with the program. WebKit's own are left to
  // it: it ends the whole program when one it starts is killed.
  probe_->Abandon();
  if (view_ == nullptr || exists_) return;
  // Created, but its first page never came: an engine that comes up now
  // must not cover the error with an empty view.
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(view_));
  g_object_unref(view_);
  view_ = nullptr;
}

void GtkWebBrowser::OnProbeResult(EngineProbe::Result result) {
  ++steps_;
  if (result == EngineProbe::Result::Ready && (creationRequested_ || prepared_) && !gaveUp_ &&
      view_ == nullptr) {
    CreateWebView();
  }
}

void GtkWebBrowser::CreateWebView() {
  g_autofree char* dataDir =
      g_build_filename(g_get_user_data_dir(), environment_.userDataFolderName, nullptr);
  g_autofree char* cacheDir =
      g_build_filename(g_get_user_cache_dir(), environment_.userDataFolderName, nullptr);
  // Cookies and storage are the user's alone.
  g_mkdir_with_parents(dataDir, 0700);
  g_chmod(dataDir, 0700);

  g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
      "base-data-directory", dataDir, "base-cache-directory", cacheDir, nullptr);
  // Cookies are kept with the rest of the browser data, across starts.
  g_autofree char* cookies = g_build_filename(dataDir, "cookies.sqlite", nullptr);
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(manager), cookies,
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // A page may not take the machine's memory: the web process is ended at
  // kWebProcessMemoryLimitMb, far above a chat's usual 150 to 250 MB, and
  // that is a crash like any other (WebProcessTerminated). It measures
  // itself every kWebProcessMemoryPollSeconds, in its own process, and
  // frees what it can from half the bound on (WebKit's own thresholds, a
  // third and a half of the bound, would touch a long chat's normal size).
  g_autoptr(WebKitMemoryPressureSettings) memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebProcessMemoryLimitMb);
  // The strict threshold first: each must stay above the conservative one,
  // whose default is below 0.5, and WebKit refuses a conservative one at or
  // above the strict one (its default 0.5).
  webkit_memory_pressure_settings_set_strict_threshold(memory, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
  webkit_memory_pressure_settings_set_poll_interval(memory, kWebProcessMemoryPollSeconds);
  g_autoptr(WebKitWebContext) context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                   "memory-pressure-settings", memory, nullptr));
  // The chat is Romanian whatever the system speaks; the system's languages
  // follow.
  std::vector<std::string> system;
  for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) {
    system.emplace_back(*name);
  }
  const std::vector<std::string> languages = PreferredLanguages(system);
  std::vector<const char*> names;
  names.reserve(languages.size() + 1);
  for (const auto& language : languages) names.push_back(language.c_str());
  names.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, names.data());
  // Nothing is saved to disk behind the user's back: what the user's click
  // asked for went to the default browser already (DecideResponse).
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download) {
                     webkit_download_cancel(download);
                   }),
                   nullptr);

  WatchWidget(context);
  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context)));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The widget may offer voice input: the page may ask for the microphone
  // and the camera, and the user answers (AskPermission).
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // The engine's own shortcuts are not the program's: Backspace would go
  // back in history (refused anyway, but never asked for).
  g_autoptr(WebKitFeatureList) features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "BackspaceKeyNavigation") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    // The watcher sees the main frame's navigations through it (ArmWatch).
    if (g_strcmp0(webkit_feature_get_identifier(feature), "NavigationAPI") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }

  struct {
    const char* signal;
    GCallback handler;
  } const handlers[] = {
      {"load-changed", G_CALLBACK(&GtkWebBrowser::OnLoadChanged)},
      {"load-failed", G_CALLBACK(&GtkWebBrowser::OnLoadFailed)},
      {"decide-policy", G_CALLBACK(&GtkWebBrowser::OnDecidePolicy)},
      {"create", G_CALLBACK(&GtkWebBrowser::OnCreate)},
      {"permission-request", G_CALLBACK(&GtkWebBrowser::OnPermissionRequest)},
      {"resource-load-started", G_CALLBACK(&GtkWebBrowser::OnResourceLoadStarted)},
      {"web-process-terminated", G_CALLBACK(&GtkWebBrowser::OnWebProcessTerminated)},
      {"context-menu", G_CALLBACK(&GtkWebBrowser::OnContextMenu)},
      {"scroll-event", G_CALLBACK(&GtkWebBrowser::OnScroll)},
      {"button-release-event", G_CALLBACK(&GtkWebBrowser::OnButtonRelease)},
      {"notify::is-web-process-responsive", G_CALLBACK(&GtkWebBrowser::OnResponsiveChanged)},
  };
  for (const auto& h : handlers) g_signal_connect(view_, h.signal, h.handler, this);
  frozenWatch_ = std::make_unique<FrozenWatch>([this] { AskPage(); });

  gtk_container_add(host_, GTK_WIDGET(view_));
  gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);
  // Hidden until the page commits: a web view drawn before it has anything
  // to draw makes WebKit stall the first paint for half a second.
  // Asked for where the page will load its widget from, the engine resolves
  // that name and connects to it at once, from this process, while its web
  // process is still starting (a preconnect in a page would wait for that).
  // The empty page replaces that load before it starts. The connection's
  // work competes with the web process's start, so it is asked for only
  // while the engine has no disk cache yet: once it has one, the page's
  // files come from there, and a stale one is revalidated as a browser would.
  g_autofree char* httpCache = g_build_filename(cacheDir, "WebKitCache", nullptr);
  if (!needed_.empty() && !g_file_test(httpCache, G_FILE_TEST_IS_DIR)) {
    webkit_web_view_load_uri(view_, needed_.c_str());
  }
  webkit_web_view_load_uri(view_, kBlank);
}

void GtkWebBrowser::WatchWidget(WebKitWebContext* context) {
  page::RegisterResources();
  g_autoptr(GBytes) watcher =
      g_resources_lookup_data(kWatchScript, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (watcher == nullptr) return;  // compiled in; absent only in a broken build
  gsize size = 0;
  const auto* text = static_cast<const char*>(g_bytes_get_data(watcher, &size));
  watcher_.assign(text, size);
  // The context may outlive this object: it learns when that is gone.
  webkit_web_context_register_uri_scheme(
      context, kWatchScheme,
      +[](WebKitURISchemeRequest* request, gpointer data) {
        GtkWebBrowser* browser = *static_cast<std::shared_ptr<GtkWebBrowser*>*>(data)->get();
        browser != nullptr ? browser->OnWatchRequest(request) : AnswerNothing(request);
      },
      new std::shared_ptr<GtkWebBrowser*>(self_),
      +[](gpointer data) { delete static_cast<std::shared_ptr<GtkWebBrowser*>*>(data); });
}

void GtkWebBrowser::ArmWatch() {
  if (watcher_.empty()) return;
  WatchSecrets secrets{RandomToken(), RandomToken(), RandomToken()};
  std::string source = "(function (report) {\n" + watcher_ + "\n})((kind) => { fetch('" +
                       kWatchScheme + ":' + " + "(kind === 'started' ? '" + secrets.started +
                       "' : '" + secrets.failed +
                       "'), {mode: 'no-cors', cache: 'no-store'}).catch(() => {}); });\n";
  // WebKitGTK asks the program about a navigation without saying whether it
  // is the main frame's, so a script of the page sending it elsewhere could
  // only be refused at its response: sent by then, and the page's own
  // requests cut. The main frame's navigations are seen before they start
  // here instead (the Navigation API, switched on in CreateWebView): one
  // away from the page is held, and the program decides it
  // (OnWatchRequest).
  source += "(function (page, ask) {\n" + std::string(kHoldNavigations) + "\n})(" +
            JsString(pageUri_) + ", (uri, gesture) => { fetch('" + kWatchScheme + ":" +
            secrets.navigation +
            "?' + (gesture ? '1' : '0') + encodeURIComponent(uri), "
            "{mode: 'no-cors', cache: 'no-store'}).catch(() => {}); });";
  nextWatch_.push_back(std::move(secrets));
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
  webkit_user_content_manager_remove_all_scripts(manager);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWatchWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void GtkWebBrowser::OnWatchRequest(WebKitURISchemeRequest* request) {
  // nolva-watch:<secret>, or nolva-watch:<secret>?<gesture><address> for a
  // navigation held; or the open question's secret (AskPage).
  const char* full = webkit_uri_scheme_request_get_uri(request);
  std::string_view token = full != nullptr ? full : "";
  token.remove_prefix(std::min(token.size(), std::string_view(kWatchScheme).size() + 1));
  const auto question = token.find('?');
  const std::string_view held =
      question == std::string_view::npos ? std::string_view{} : token.substr(question + 1);
  token = token.substr(0, question);
  bool started = false;
  bool failed = false;
  bool navigation = false;
  for (const auto& secrets : shownWatch_) {
    started = started || token == secrets.started;
    failed = failed || token == secrets.failed;
    navigation = navigation || token == secrets.navigation;
  }
  // Answered alike, whoever asked: the page learns nothing from it.
  AnswerNothing(request);
  if (webkit_uri_scheme_request_get_web_view(request) != view_) return;
  if (!question_.empty() && token == question_) {
    PageAnswered();
    return;
  }
  if (navigation && pageDocument_ && !held.empty()) {
    g_autofree char* uri =
        g_uri_unescape_segment(held.data() + 1, held.data() + held.size(), nullptr);
    // A move to the page itself was never held.
    if (uri == nullptr || OnPage(uri)) return;
    Navigation n;
    n.uri = uri;
    n.userGesture = held.front() == '1';
    n.mainFrameKnown = true;
    const NavigationDecision verdict = policy_.DecideNavigation(n, Now());
    if (verdict.verdict == Verdict::OpenOutside) OpenOutside(verdict.address);
    return;
  }
  if (!(started || failed)) return;
  // The watcher runs on every document of the main frame; only the
  // assistant page's counts, for the document shown now.
  if (events_ == nullptr || !pageDocument_) return;
  started ? events_->WidgetStarted(load_) : events_->WidgetFailed(load_);
}

void GtkWebBrowser::Arriving(bool arriving) {
  arriving_ = arriving;
  stalled_ = false;
  if (stallWatch_ != 0) g_source_remove(std::exchange(stallWatch_, 0u));
  if (arriving) WatchStall();
  ReportReceiving();
}

void GtkWebBrowser::ReportReceiving() {
  const bool receiving = arriving_ && !stalled_;
  if (receiving == reportedReceiving_) return;
  reportedReceiving_ = receiving;
  if (events_ != nullptr) events_->PageReceiving(load_, receiving);
}

void GtkWebBrowser::WatchStall() {
  // The engine hands a script's body over only whole: while it arrives,
  // the bytes the network process reads are the evidence that it still
  // does. Read from /proc once a second, only while the module arrives.
  lastRead_ = DescendantsRead(getpid(), kNetworkProcessName);
  lastReadChange_ = Now();
  stallWatch_ = g_timeout_add_seconds(
      1,
      [](gpointer self) -> gboolean {
        auto* browser = static_cast<GtkWebBrowser*>(self);
        const TimePoint now = Now();
        const auto read = DescendantsRead(getpid(), kNetworkProcessName);
        if (read != browser->lastRead_) {
          browser->lastRead_ = read;
          browser->lastReadChange_ = now;
          browser->stalled_ = false;
        } else {
          // Where the reads cannot be seen, only a far longer silence counts.
          const auto limit = read ? kModuleStallLimit : kModuleBlindStallLimit;
          if (now - browser->lastReadChange_ >= limit) browser->stalled_ = true;
        }
        browser->ReportReceiving();
        return G_SOURCE_CONTINUE;
      },
      this);
}

bool GtkWebBrowser::OnPage(const char* uri) const {
  return uri != nullptr && policy_.page().Is(uri);
}

gboolean GtkWebBrowser::Carry(WebKitPolicyDecision* decision, const NavigationDecision& verdict) {
  switch (verdict.verdict) {
    case Verdict::Allow:
      return FALSE;  // the engine goes on as usual
    case Verdict::OpenOutside:
      OpenOutside(verdict.address);
      break;
    case Verdict::Refuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkWebBrowser::OpenOutside(const std::string& address) {
  g_autoptr(GError) error = nullptr;
  if (!gtk_show_uri_on_window(GTK_WINDOW(toplevel_), address.c_str(), GDK_CURRENT_TIME, &error)) {
    g_warning("cannot open %s: %s", address.c_str(), error->message);
  }
}

gboolean GtkWebBrowser::DecideResponse(WebKitResponsePolicyDecision* decision) {
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
  const char* uri = webkit_uri_request_get_uri(request);
  // The page is shown from memory: whatever else would replace it in the
  // main frame (a script's navigation, the page file read from disk) is
  // refused here at the latest, and the document shown stays.
  if (webkit_response_policy_decision_is_main_frame_main_resource(decision) &&
      !policy_.MainFrameResponseAllowed(uri != nullptr ? uri : "")) {
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    // The file would have replaced a load of ours that it cut short: ours
    // again, once for each document, so that nothing can make it a loop.
    if (OnPage(uri) && !putBack_) {
      putBack_ = true;
      LoadPage();
    }
    return TRUE;
  }
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  g_autofree char* disposition = nullptr;
  const bool attachment =
      headers != nullptr &&
      soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
      g_ascii_strcasecmp(disposition, "attachment") == 0;
  if (!attachment && webkit_response_policy_decision_is_mime_type_supported(decision)) {
    return FALSE;  // shown in the view as usual
  }
  // The engine would save it to disk. A download the user's click started
  // goes to the default browser, as a link would; any other is refused.
  const bool get = g_strcmp0(webkit_uri_request_get_http_method(request), "GET") == 0;
  const NavigationDecision verdict =
      get ? policy_.DecideDownload(uri != nullptr ? uri : "", false, Now())
          : NavigationDecision{Verdict::Refuse, {}};
  return Carry(WEBKIT_POLICY_DECISION(decision), verdict);
}

void GtkWebBrowser::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  if (!browser->exists_) ++browser->steps_;
  if (event == WEBKIT_LOAD_COMMITTED) {
    browser->OnCommitted();
    // Shown with the page's first document, not with the empty page: the
    // view's first paint then does not hold up the page's own load.
    if (browser->pageDocument_) gtk_widget_show(GTK_WIDGET(view));
  }
  // The web view exists once its first, empty page has loaded.
  if (event == WEBKIT_LOAD_FINISHED && !browser->exists_ && !browser->blankFailed_) {
    browser->exists_ = true;
  }
}

void GtkWebBrowser::OnCommitted() {
  pageDocument_ = false;
  if (pageUri_.empty()) return;
  // Nothing but the page may stay in the main frame, whatever got past the
  // navigation and the response checks (an engine page, say).
  if (!policy_.CommitAllowed(webkit_web_view_get_uri(view_))) {
    LoadPage();
    return;
  }
  // A new document of the page: what was authorised for the old one lapses,
  // and reports count for this one from now on.
  policy_.DocumentLoading();
  putBack_ = false;
  pageDocument_ = true;
  // Its watcher holds secrets of a load asked for since the last document;
  // those of the documents before lapse.
  if (!nextWatch_.empty()) shownWatch_ = std::exchange(nextWatch_, {});
  ++load_;
  // A question put to the old document counts no more.
  DropQuestion();
  // The old document's module counts no more.
  if (stallWatch_ != 0) g_source_remove(std::exchange(stallWatch_, 0u));
  arriving_ = stalled_ = reportedReceiving_ = false;
  if (events_ != nullptr) events_->PageLoadStarted(load_);
}

gboolean GtkWebBrowser::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                     gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  if (!browser->exists_) {
    browser->blankFailed_ = true;
    return FALSE;
  }
  // Loads cut short by our own reloads and stops are no failure of the page.
  const bool cut = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                   g_error_matches(error, WEBKIT_POLICY_ERROR,
                                   WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  if (!cut && browser->OnPage(uri) && browser->events_ != nullptr) {
    browser->events_->PageLoadFailed();
  }
  // No engine error page: the panel says it, and the page's address stays
  // the page's own.
  return TRUE;
}

gboolean GtkWebBrowser::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return browser->DecideResponse(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = RequestUri(action);
  // WebKitGTK asks here for the main frame and the page's frames alike,
  // without saying which: the policy knows.
  Navigation navigation;
  navigation.uri = uri != nullptr ? uri : "";
  navigation.newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  navigation.linkClicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  navigation.userGesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  return browser->Carry(decision, browser->policy_.DecideNavigation(navigation, Now()));
}

GtkWidget* GtkWebBrowser::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  // window.open comes here without a policy decision (a link with a target
  // was decided in OnDecidePolicy already). The engine never gets a window.
  auto* browser = static_cast<GtkWebBrowser*>(self);
  Navigation navigation;
  const char* uri = RequestUri(action);
  navigation.uri = uri != nullptr ? uri : "";
  navigation.newWindow = true;
  navigation.userGesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  const NavigationDecision verdict = browser->policy_.DecideNavigation(navigation, Now());
  if (verdict.verdict == Verdict::OpenOutside) browser->OpenOutside(verdict.address);
  return nullptr;
}

gboolean GtkWebBrowser::OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request,
                                            gpointer self) {
  static_cast<GtkWebBrowser*>(self)->AskPermission(request);
  return TRUE;
}

void GtkWebBrowser::AskPermission(WebKitPermissionRequest* request) {
  const PermissionKind kind = KindOf(request);
  // WebKitGTK names the requesting site for website data only; every other
  // request may come from the page or from any frame inside it.
  PermissionRequester requester;
  const char* domain = nullptr;
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) {
    domain = webkit_website_data_access_permission_request_get_requesting_domain(
        WEBKIT_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request));
  }
  if (domain != nullptr && *domain != '\0') {
    requester = {domain, true};
  } else {
    const char* uri = webkit_web_view_get_uri(view_);
    requester = {PermissionSite(uri != nullptr ? uri : ""), false};
  }
  const PermissionQueue::Id id = ++lastRequest_;
  if (const auto answer = questions_.Add(id, kind, requester)) {
    *answer ? webkit_permission_request_allow(request) : webkit_permission_request_deny(request);
    return;
  }
  requests_[id] = WEBKIT_PERMISSION_REQUEST(g_object_ref(request));
  AskNext();
}

void GtkWebBrowser::AskNext() {
  const auto question = questions_.NextQuestion();
  if (!question) return;
  // Not destroyed with the window: the dialog is ours to destroy, once.
  dialog_ = gtk_message_dialog_new(GTK_WINDOW(toplevel_), static_cast<GtkDialogFlags>(0),
                                   GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                   PermissionQuestion(question->kind, question->requester).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog_), kPermissionTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog_), "%s", kPermissionNote);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog_), "_Refuză", GTK_RESPONSE_REJECT, "_Permite",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_REJECT);
  g_signal_connect(dialog_, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer self) {
                     auto* browser = static_cast<GtkWebBrowser*>(self);
                     // Only an explicit yes allows; closing the dialog is a no.
                     const auto settled =
                         browser->questions_.Answer(response == GTK_RESPONSE_ACCEPT);
                     for (const auto& [id, allowed] : settled) browser->Settle(id, allowed);
                     browser->dialog_ = nullptr;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     browser->AskNext();
                   }),
                   this);
  gtk_widget_show(dialog_);
}

void GtkWebBrowser::Settle(PermissionQueue::Id id, bool allowed) {
  const auto found = requests_.find(id);
  if (found == requests_.end()) return;
  WebKitPermissionRequest* request = found->second;
  requests_.erase(found);
  allowed ? webkit_permission_request_allow(request) : webkit_permission_request_deny(request);
  g_object_unref(request);
}

void GtkWebBrowser::DenyOpenQuestions() {
  for (const auto id : questions_.DenyAll()) Settle(id, false);
  if (dialog_ != nullptr) {
    g_signal_handlers_disconnect_by_data(dialog_, this);
    gtk_widget_destroy(std::exchange(dialog_, nullptr));
  }
}

gboolean GtkWebBrowser::OnCloseRequest(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing the window says no to what it was asked, while the page is
  // still there to hear it.
  static_cast<GtkWebBrowser*>(self)->DenyOpenQuestions();
  return FALSE;
}

void GtkWebBrowser::OnResourceLoadStarted(WebKitWebView*, WebKitWebResource* resource,
                                          WebKitURIRequest* request, gpointer self) {
  // Reported under the address the page asked for, before any redirect.
  g_object_set_data_full(G_OBJECT(resource), kResourceUri,
                         g_strdup(webkit_uri_request_get_uri(request)), g_free);
  // Of the document shown when it started, whenever it ends.
  const PageLoad shown = static_cast<GtkWebBrowser*>(self)->load_;
  g_object_set_data(G_OBJECT(resource), kResourceLoad, GUINT_TO_POINTER(static_cast<guint>(shown)));
  g_signal_connect(
      resource, "failed", G_CALLBACK(+[](WebKitWebResource* r, GError* error) {
        // A request cut short by a new load has not failed.
        const bool cut =
            g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
        g_object_set_data(G_OBJECT(r), cut ? kResourceCut : kResourceFailed, GINT_TO_POINTER(1));
      }),
      nullptr);
  g_signal_connect(resource, "failed-with-tls-errors", G_CALLBACK(+[](WebKitWebResource* r) {
                     g_object_set_data(G_OBJECT(r), kResourceFailed, GINT_TO_POINTER(1));
                   }),
                   nullptr);
  // Only the widget module's own load counts as the page receiving: a
  // request the widget keeps open (an event stream, a long poll) never ends.
  const std::string& module = static_cast<GtkWebBrowser*>(self)->module_;
  const char* requested = webkit_uri_request_get_uri(request);
  if (!module.empty() && requested != nullptr && module == requested) {
    // The engine hands a script's body over only whole, so its response is
    // the evidence that it is on its way.
    g_signal_connect(
        resource, "notify::response",
        G_CALLBACK(+[](WebKitWebResource* r, GParamSpec*, gpointer data) {
          auto* browser = static_cast<GtkWebBrowser*>(data);
          const auto load = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(r), kResourceLoad));
          if (load != browser->load_ || g_object_get_data(G_OBJECT(r), kResourceArriving)) {
            return;
          }
          g_object_set_data(G_OBJECT(r), kResourceArriving, GINT_TO_POINTER(1));
          browser->Arriving(true);
        }),
        self);
  }
  g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource* r, gpointer data) {
                     static_cast<GtkWebBrowser*>(data)->OnResourceFinished(r);
                   }),
                   self);
}

void GtkWebBrowser::OnResourceFinished(WebKitWebResource* resource) {
  auto* r = G_OBJECT(resource);
  const auto load = GPOINTER_TO_UINT(g_object_get_data(r, kResourceLoad));
  if (events_ != nullptr && g_object_get_data(r, kResourceCut) == nullptr) {
    // No response at all when the connection itself failed.
    WebKitURIResponse* response = webkit_web_resource_get_response(resource);
    const bool ok = g_object_get_data(r, kResourceFailed) == nullptr && response != nullptr &&
                    webkit_uri_response_get_status_code(response) < 400;
    const auto* uri = static_cast<const char*>(g_object_get_data(r, kResourceUri));
    events_->PageResourceFinished(load, uri != nullptr ? uri : "", ok);
  }
  // After the outcome, so that a failure is known first.
  if (load == load_ && g_object_get_data(r, kResourceArriving) != nullptr) Arriving(false);
}

void GtkWebBrowser::OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  // Its question goes with it.
  browser->DropQuestion();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !browser->exists_) return;
  if (browser->events_ != nullptr) browser->events_->WebProcessTerminated();
}

gboolean GtkWebBrowser::OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                      WebKitHitTestResult*, gpointer) {
  // Text actions stay; navigation, downloads and inspection go.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool lastWasSeparator = true;  // no separator at the top
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    const bool keep = separator ? !lastWasSeparator
                                : IsTextAction(webkit_context_menu_item_get_stock_action(item));
    if (!keep) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    lastWasSeparator = separator;
  }
  g_list_free(items);
  const guint count = webkit_context_menu_get_n_items(menu);
  if (count > 0) {
    WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, count - 1);
    if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu at all
}

void GtkWebBrowser::Zoom(int steps) {
  if (!exists_) return;
  webkit_web_view_set_zoom_level(view_, ZoomLevel(webkit_web_view_get_zoom_level(view_), steps));
}

bool GtkWebBrowser::HandedBack(const GdkEventKey* event) {
  const std::pair<guint32, guint16> press{event->time, event->hardware_keycode};
  // Without a time (a synthetic event) nothing tells it from a new press;
  // a repeat it is then, at most.
  if (event->time != GDK_CURRENT_TIME && std::ranges::find(seen_, press) != seen_.end()) {
    return true;
  }
  // The engine answers within moments: a few presses back is enough.
  constexpr std::size_t kRemembered = 16;
  if (seen_.size() >= kRemembered) seen_.erase(seen_.begin());
  seen_.push_back(press);
  return false;
}

gboolean GtkWebBrowser::OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  // Counted when it first came; the second time it goes on to the window's
  // other handlers only.
  if (browser->HandedBack(event)) return FALSE;
  // A key held repeats as presses without releases (GTK asks the X server
  // for that), or, where the server cannot, as a release and a press at
  // the same time.
  const guint16 code = event->hardware_keycode;
  const bool repeat = std::ranges::find(browser->held_, code) != browser->held_.end() ||
                      (event->time != GDK_CURRENT_TIME &&
                       browser->released_ == std::pair<guint32, guint16>{event->time, code});
  if (!repeat) browser->held_.push_back(code);
  const auto state = event->state & gtk_accelerator_get_default_mod_mask();
  const KeyModifiers modifiers{(state & GDK_CONTROL_MASK) != 0, (state & GDK_SHIFT_MASK) != 0,
                               (state & ~(GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0};
  const Key key = KeyOf(event->keyval);
  // The engine's editor state says where the caret is as the key arrives,
  // before the page's handlers see it: the page cannot make a text box look
  // like anything else, nor move the focus back in time.
  const bool editable =
      browser->view_ != nullptr && webkit_editor_state_is_paste_available(
                                       webkit_web_view_get_editor_state(browser->view_)) != FALSE;
  browser->policy_.KeyPressed(key, modifiers, editable ? FocusKind::Editable : FocusKind::Other,
                              Now(), repeat);
  switch (CommandForKey(key, modifiers)) {
    case KeyCommand::Reload:
      // The window decides: a new load that supersedes whatever is pending.
      if (browser->events_ != nullptr) browser->events_->UserReload();
      return TRUE;
    case KeyCommand::ZoomIn:
      browser->Zoom(+1);
      return TRUE;
    case KeyCommand::ZoomOut:
      browser->Zoom(-1);
      return TRUE;
    case KeyCommand::ZoomReset:
      browser->Zoom(0);
      return TRUE;
    case KeyCommand::Nothing:
      return FALSE;
  }
  return FALSE;
}

gboolean GtkWebBrowser::OnKeyRelease(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  std::erase(browser->held_, event->hardware_keycode);
  browser->released_ = {event->time, event->hardware_keycode};
  return FALSE;
}

gboolean GtkWebBrowser::OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer self) {
  // Keys released while another window has the keyboard are never seen.
  static_cast<GtkWebBrowser*>(self)->held_.clear();
  return FALSE;
}

gboolean GtkWebBrowser::OnButtonRelease(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  // Seen here before the page sees the click it completes. The middle
  // button pastes the selection on X11: typing, not a click.
  if (event->button == GDK_BUTTON_MIDDLE) {
    browser->policy_.PointerPasted();
  } else {
    browser->policy_.UserActivated(Now());
  }
  return FALSE;
}

void GtkWebBrowser::OnNetworkChanged(GNetworkMonitor*, gboolean available, gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  // Said again at every change of route; only a way back counts.
  const bool back = available != FALSE && !browser->networkUp_;
  browser->networkUp_ = available != FALSE;
  if (back && browser->events_ != nullptr) browser->events_->NetworkAvailable();
}

gboolean GtkWebBrowser::OnScroll(GtkWidget*, GdkEventScroll* event, gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) {
    browser->wheel_.Reset();
    return FALSE;
  }
  int steps = 0;
  if (event->direction == GDK_SCROLL_UP) {
    steps = browser->wheel_.Scrolled(-1.0);
  } else if (event->direction == GDK_SCROLL_DOWN) {
    steps = browser->wheel_.Scrolled(+1.0);
  } else if (event->direction == GDK_SCROLL_SMOOTH) {
    steps = browser->wheel_.Scrolled(event->delta_y);
  }
  if (steps != 0) browser->Zoom(steps);
  return TRUE;
}

}  // namespace nolva::platform::gtk
