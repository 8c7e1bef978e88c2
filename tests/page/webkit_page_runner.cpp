// Opens one page in a plain 900x800 WebKitGTK window so the page tests can see
// how the engine the program uses treats it. Prints "load-finished" or
// "load-failed: <message>" on stdout and runs until it is killed.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

void say(const char* line, const char* detail = nullptr) {
  if (detail != nullptr) {
    std::printf("%s: %s\n", line, detail);
  } else {
    std::printf("%s\n", line);
  }
  // The test reads these lines through a pipe while we keep running.
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) say("load-finished");
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
  say("load-failed", error != nullptr ? error->message : "unknown");
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  say("web-process-terminated", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "other");
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URI\n", argv[0]);
    return 2;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "nolva-page-runner");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);

  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
