/* The engine's floor: the least a GTK 3 program does to show a page file in
 * WebKitGTK. One window, one web view filling it, the page loaded at once.
 * Web data and cache go to folders of its own under the XDG dirs, like the
 * program's; every WebKit setting stays at its default.
 *
 *   floor PAGE X Y WIDTH HEIGHT [--show-on-commit]
 *
 * X and Y place the window frame, WIDTH and HEIGHT are the client size.
 * With --show-on-commit the web view stays hidden until its page load is
 * committed: a web view that is drawn while its web process is still starting
 * can block the UI thread for up to half a second. */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static void show_on_commit(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event == WEBKIT_LOAD_COMMITTED) gtk_widget_show(GTK_WIDGET(view));
}

int main(int argc, char** argv) {
  const gboolean late = argc == 7 && g_strcmp0(argv[6], "--show-on-commit") == 0;
  if (argc != 6 && !late) {
    fprintf(stderr, "usage: floor PAGE X Y WIDTH HEIGHT [--show-on-commit]\n");
    return 2;
  }
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), atoi(argv[4]), atoi(argv[5]));
  gtk_window_move(GTK_WINDOW(window), atoi(argv[2]), atoi(argv[3]));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  char* data = g_build_filename(g_get_user_data_dir(), "floor.WebView", NULL);
  char* cache = g_build_filename(g_get_user_cache_dir(), "floor.WebView", NULL);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data, "base-cache-directory", cache, NULL);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  g_object_unref(manager);
  g_free(data);
  g_free(cache);

  gtk_container_add(GTK_CONTAINER(window), view);
  if (late) {
    g_signal_connect(view, "load-changed", G_CALLBACK(show_on_commit), NULL);
    gtk_widget_show(window);
  } else {
    gtk_widget_show_all(window);
  }

  char* uri = g_filename_to_uri(argv[1], NULL, NULL);
  if (uri == NULL) {
    fprintf(stderr, "floor: not an absolute path: %s\n", argv[1]);
    return 2;
  }
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);

  gtk_main();
  return 0;
}
