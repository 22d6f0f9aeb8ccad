/* The peer of the window start benchmark: a bare GTK 3 window with one WebKitGTK view showing a
 * trivial page. Prints "started" once the page's script has run and reached the program (the
 * same kind of moment as the main page's "App started successfully."), then keeps running.
 *
 * Built by window_start_bench.py:
 *   cc bare_window.c $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1) -o bare_window
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char *kPage =
    "<!DOCTYPE html><html><head><meta charset='utf-8'><title>Bare</title></head>"
    "<body><h1>Bare window</h1><p>A trivial page.</p>"
    "<script>window.webkit.messageHandlers.started.postMessage('started');</script>"
    "</body></html>";

static void on_started(WebKitUserContentManager *ucm, JSCValue *value, gpointer data) {
  printf("started\n");
  fflush(stdout);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "started");
  g_signal_connect(ucm, "script-message-received::started", G_CALLBACK(on_started), NULL);
  GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, NULL));
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
