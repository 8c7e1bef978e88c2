#include "platform/gtk/GtkWebBrowser.h"

#include <dlfcn.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace nolva::platform::gtk {

namespace {

constexpr const char* kBlank = "about:blank";
constexpr const char* kResourceUri = "nolva-uri";
constexpr const char* kResourceFailed = "nolva-failed";

constexpr std::array kZoomLevels = {0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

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
  std::vector<std::string> libraries;
  for (const void* symbol : {reinterpret_cast<const void*>(&webkit_get_major_version),
                             reinterpret_cast<const void*>(&jsc_get_major_version)}) {
    Dl_info info{};
    if (dladdr(symbol, &info) != 0 && info.dli_fname != nullptr) {
      g_autofree char* real = realpath(info.dli_fname, nullptr);
      libraries.emplace_back(real != nullptr ? real : info.dli_fname);
    }
  }
  g_autofree char* memory = g_build_filename(
      g_get_user_cache_dir(), WebViewEnvironment{}.userDataFolderName, "engine-checked", nullptr);
  return std::make_unique<EngineProbe>(
      std::vector<std::string>{NOLVA_WEBKIT_HELPER_DIR "/WebKitWebProcess",
                               NOLVA_WEBKIT_HELPER_DIR "/WebKitNetworkProcess"},
      libraries, memory);
}

GtkWebBrowser::GtkWebBrowser(GtkContainer* host, const WebViewEnvironment& environment,
                             std::unique_ptr<EngineProbe> engine)
    : host_(GTK_CONTAINER(g_object_ref(host))),
      environment_(environment),
      toplevel_(GTK_WIDGET(g_object_ref(gtk_widget_get_toplevel(GTK_WIDGET(host))))) {
  g_signal_connect(toplevel_, "key-press-event", G_CALLBACK(&GtkWebBrowser::OnKeyPress), this);
  probe_ = std::move(engine);
  probe_->OnResult([this](EngineProbe::Result result) { OnProbeResult(result); });
}

GtkWebBrowser::~GtkWebBrowser() {
  probe_.reset();
  for (GtkWidget* dialog : dialogs_) gtk_widget_destroy(dialog);
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }
  g_signal_handlers_disconnect_by_data(toplevel_, this);
  g_object_unref(toplevel_);
  g_object_unref(host_);
  if (pageBytes_ != nullptr) g_bytes_unref(pageBytes_);
}

void GtkWebBrowser::Navigate(const std::string&) {
  if (exists_ || creationRequested_ || gaveUp_) return;
  creationRequested_ = true;
  if (probe_->result() == EngineProbe::Result::Ready) CreateWebView();
  // Pending: OnProbeResult creates it; Broken: it stays absent.
}

bool GtkWebBrowser::NavigateToPage(const std::string& path, const std::string& bytes) {
  if (!exists_) return false;
  g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return false;
  pageUri_ = uri;
  if (pageBytes_ != nullptr) g_bytes_unref(pageBytes_);
  pageBytes_ = g_bytes_new(bytes.data(), bytes.size());
  LoadPage();
  return true;
}

void GtkWebBrowser::LoadPage() {
  webkit_web_view_load_bytes(view_, pageBytes_, "text/html", "UTF-8", pageUri_.c_str());
}

void GtkWebBrowser::Reload() {
  if (!exists_ || pageBytes_ == nullptr) return;
  LoadPage();
}

void GtkWebBrowser::GiveUp() {
  gaveUp_ = true;
}

void GtkWebBrowser::OnProbeResult(EngineProbe::Result result) {
  if (result == EngineProbe::Result::Ready && creationRequested_ && !gaveUp_ && view_ == nullptr) {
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
  g_autoptr(WebKitWebContext) context = webkit_web_context_new_with_website_data_manager(manager);

  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context)));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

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
  };
  for (const auto& h : handlers) g_signal_connect(view_, h.signal, h.handler, this);

  gtk_container_add(host_, GTK_WIDGET(view_));
  gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);
  // Shown once its first load has committed: a web view drawn before it has
  // anything to draw makes WebKit stall the first paint for half a second.
  webkit_web_view_load_uri(view_, kBlank);
}

bool GtkWebBrowser::OnPage(const char* uri) const {
  if (uri == nullptr) return false;
  const std::string_view address(uri);
  return address == pageUri_ ||
         (address.starts_with(pageUri_) && address.size() > pageUri_.size() &&
          address[pageUri_.size()] == '#');
}

void GtkWebBrowser::OpenOutside(const char* uri) {
  // Only web and mail addresses go to the system; file:, javascript:, data:
  // and custom schemes could run or reveal things on this machine.
  const char* scheme = uri != nullptr ? g_uri_peek_scheme(uri) : nullptr;
  if (scheme == nullptr) return;
  const std::string_view s(scheme);  // interned, lower case
  if (s != "http" && s != "https" && s != "mailto") return;
  g_autoptr(GError) error = nullptr;
  if (!gtk_show_uri_on_window(GTK_WINDOW(toplevel_), uri, GDK_CURRENT_TIME, &error)) {
    g_warning("cannot open %s: %s", uri, error->message);
  }
}

void GtkWebBrowser::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) gtk_widget_show(GTK_WIDGET(view));
  // The web view exists once its first, empty page has loaded.
  if (event == WEBKIT_LOAD_FINISHED && !browser->exists_ && !browser->blankFailed_) {
    browser->exists_ = true;
  }
  // Whatever starts a load elsewhere in the main frame (a script, a form),
  // the window stays on the assistant.
  if (event == WEBKIT_LOAD_STARTED && !browser->pageUri_.empty() &&
      !browser->OnPage(webkit_web_view_get_uri(view))) {
    webkit_web_view_stop_loading(view);
    browser->LoadPage();
  }
}

gboolean GtkWebBrowser::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                     gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  if (!browser->exists_) browser->blankFailed_ = true;
  return FALSE;
}

gboolean GtkWebBrowser::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE || browser->pageUri_.empty()) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = RequestUri(action);
  const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const bool linkAway =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      !browser->OnPage(uri);
  if (!newWindow && !linkAway) return FALSE;  // the page's and the widget's own loads
  browser->OpenOutside(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkWebBrowser::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  static_cast<GtkWebBrowser*>(self)->OpenOutside(RequestUri(action));
  return nullptr;
}

gboolean GtkWebBrowser::OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request,
                                            gpointer self) {
  static_cast<GtkWebBrowser*>(self)->AskPermission(request);
  return TRUE;
}

void GtkWebBrowser::AskPermission(WebKitPermissionRequest* request) {
  const PermissionKind kind = KindOf(request);
  std::string site;
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) {
    site = webkit_website_data_access_permission_request_get_requesting_domain(
        WEBKIT_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request));
  } else {
    const char* uri = webkit_web_view_get_uri(view_);
    site = PermissionSite(uri != nullptr ? uri : "");
  }
  if (const auto answer = permissions_.Answer(kind, site)) {
    *answer ? webkit_permission_request_allow(request) : webkit_permission_request_deny(request);
    return;
  }

  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(toplevel_), static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", PermissionQuestion(kind, site).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kPermissionTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", kPermissionNote);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Refuză", GTK_RESPONSE_REJECT, "_Permite",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);

  struct Pending {
    GtkWebBrowser* browser;
    WebKitPermissionRequest* request;
    PermissionKind kind;
    std::string site;
  };
  auto* pending = new Pending{this, WEBKIT_PERMISSION_REQUEST(g_object_ref(request)), kind, site};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        // Only an explicit yes allows; closing the dialog is a no.
        const bool allowed = response == GTK_RESPONSE_ACCEPT;
        p->browser->permissions_.Remember(p->kind, p->site, allowed);
        allowed ? webkit_permission_request_allow(p->request)
                : webkit_permission_request_deny(p->request);
        std::erase(p->browser->dialogs_, GTK_WIDGET(d));
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      pending,
      +[](gpointer data, GClosure*) {
        auto* p = static_cast<Pending*>(data);
        g_object_unref(p->request);  // unanswered requests are denied when released
        delete p;
      },
      static_cast<GConnectFlags>(0));
  dialogs_.push_back(dialog);
  gtk_widget_show(dialog);
}

void GtkWebBrowser::OnResourceLoadStarted(WebKitWebView*, WebKitWebResource* resource,
                                          WebKitURIRequest* request, gpointer self) {
  // Reported under the address the page asked for, before any redirect.
  g_object_set_data_full(G_OBJECT(resource), kResourceUri,
                         g_strdup(webkit_uri_request_get_uri(request)), g_free);
  auto markFailed = +[](WebKitWebResource* r) {
    g_object_set_data(G_OBJECT(r), kResourceFailed, GINT_TO_POINTER(1));
  };
  g_signal_connect(resource, "failed", G_CALLBACK(markFailed), nullptr);
  g_signal_connect(resource, "failed-with-tls-errors", G_CALLBACK(markFailed), nullptr);
  g_signal_connect(
      resource, "finished", G_CALLBACK(+[](WebKitWebResource* r, gpointer data) {
        auto* browser = static_cast<GtkWebBrowser*>(data);
        if (browser->events_ == nullptr) return;
        // No response at all when the connection itself failed.
        WebKitURIResponse* response = webkit_web_resource_get_response(r);
        const bool ok = g_object_get_data(G_OBJECT(r), kResourceFailed) == nullptr &&
                        response != nullptr && webkit_uri_response_get_status_code(response) < 400;
        const auto* uri = static_cast<const char*>(g_object_get_data(G_OBJECT(r), kResourceUri));
        browser->events_->PageResourceFinished(uri != nullptr ? uri : "", ok);
      }),
      self);
}

void GtkWebBrowser::OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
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
  double level = 1.0;
  if (steps != 0) {
    const double current = webkit_web_view_get_zoom_level(view_);
    // The nearest step, then `steps` further.
    const auto nearest = std::min_element(kZoomLevels.begin(), kZoomLevels.end(),
                                          [&](double a, double b) {
                                            return std::abs(a - current) < std::abs(b - current);
                                          }) -
                         kZoomLevels.begin();
    const auto index = std::clamp<std::ptrdiff_t>(nearest + steps, 0, kZoomLevels.size() - 1);
    level = kZoomLevels[static_cast<size_t>(index)];
  }
  webkit_web_view_set_zoom_level(view_, level);
}

gboolean GtkWebBrowser::OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const bool ctrl =
      modifiers == GDK_CONTROL_MASK || modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  switch (event->keyval) {
    case GDK_KEY_F5:
      if (modifiers != 0) return FALSE;
      browser->Reload();
      return TRUE;
    case GDK_KEY_r:
    case GDK_KEY_R:
      if (modifiers != GDK_CONTROL_MASK) return FALSE;
      browser->Reload();
      return TRUE;
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      if (!ctrl) return FALSE;
      browser->Zoom(+1);
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      if (!ctrl) return FALSE;
      browser->Zoom(-1);
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      if (modifiers != GDK_CONTROL_MASK) return FALSE;
      browser->Zoom(0);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean GtkWebBrowser::OnScroll(GtkWidget*, GdkEventScroll* event, gpointer self) {
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  auto* browser = static_cast<GtkWebBrowser*>(self);
  if (event->direction == GDK_SCROLL_UP) {
    browser->Zoom(+1);
  } else if (event->direction == GDK_SCROLL_DOWN) {
    browser->Zoom(-1);
  } else if (event->direction == GDK_SCROLL_SMOOTH && event->delta_y != 0) {
    browser->Zoom(event->delta_y < 0 ? +1 : -1);
  }
  return TRUE;
}

}  // namespace nolva::platform::gtk
