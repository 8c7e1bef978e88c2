#include "platform/gtk/GtkWebBrowser.h"

#include <glib/gstdio.h>

namespace nolva::platform::gtk {

namespace {

constexpr const char* kBlank = "about:blank";

std::vector<std::string> EngineHelpers() {
  return {NOLVA_WEBKIT_HELPER_DIR "/WebKitWebProcess",
          NOLVA_WEBKIT_HELPER_DIR "/WebKitNetworkProcess"};
}

}  // namespace

GtkWebBrowser::GtkWebBrowser(GtkContainer* host, WebViewEnvironment environment)
    : host_(GTK_CONTAINER(g_object_ref(host))), environment_(environment) {
  // Probe right away: by the time the window is up and asks for the web view
  // the answer is usually in.
  probe_ = std::make_unique<EngineProbe>(
      EngineHelpers(), [this](EngineProbe::Result result) { OnProbeResult(result); });
}

GtkWebBrowser::~GtkWebBrowser() {
  probe_.reset();
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }
  g_object_unref(host_);
}

void GtkWebBrowser::Navigate(const std::string& address) {
  if (exists_) {
    if (address.empty()) return;
    g_autofree char* uri =
        g_path_is_absolute(address.c_str())
            ? g_filename_to_uri(address.c_str(), nullptr, nullptr)
            : g_strdup(address.c_str());
    if (uri != nullptr) webkit_web_view_load_uri(view_, uri);
    return;
  }
  if (creationRequested_) return;
  creationRequested_ = true;
  if (probe_->result() == EngineProbe::Result::Ready) CreateWebView();
  // Pending: OnProbeResult creates it; Broken: it stays absent.
}

void GtkWebBrowser::OnProbeResult(EngineProbe::Result result) {
  if (result == EngineProbe::Result::Ready && creationRequested_ && view_ == nullptr) {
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
  g_autoptr(WebKitWebContext) context =
      webkit_web_context_new_with_website_data_manager(manager);

  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context)));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebBrowser::OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkWebBrowser::OnLoadFailed), this);
  gtk_container_add(host_, GTK_WIDGET(view_));
  gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, kBlank);
}

void GtkWebBrowser::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  // The web view exists once its first, empty page has loaded.
  if (event == WEBKIT_LOAD_FINISHED && !browser->exists_ && !browser->blankFailed_) {
    browser->exists_ = true;
  }
}

gboolean GtkWebBrowser::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                     gpointer self) {
  auto* browser = static_cast<GtkWebBrowser*>(self);
  if (!browser->exists_) browser->blankFailed_ = true;
  return FALSE;
}

}  // namespace nolva::platform::gtk
