// WebBrowser on WebKitGTK: the web view is created on the first navigation,
// once the engine's helpers are known to start.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/Platform.h"
#include "platform/gtk/EngineProbe.h"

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

class GtkWebBrowser final : public WebBrowser {
 public:
  // `host` receives the web view once it is created.
  GtkWebBrowser(GtkContainer* host, WebViewEnvironment environment);
  ~GtkWebBrowser() override;

  void Navigate(const std::string& address) override;
  bool WebViewExists() const override { return exists_; }

 private:
  void OnProbeResult(EngineProbe::Result result);
  void CreateWebView();
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                               GError* error, gpointer self);

  GtkContainer* host_;  // strong reference
  WebViewEnvironment environment_;
  std::unique_ptr<EngineProbe> probe_;
  WebKitWebView* view_ = nullptr;  // strong reference
  bool creationRequested_ = false;
  bool blankFailed_ = false;
  bool exists_ = false;
};

}  // namespace nolva::platform::gtk
