// The smallest WebKitGTK window: one web view showing a static page, built with the
// window's own context and settings (src/shell/gtk/web_settings). The fleet benchmark
// measures its memory next to the app's window, so the app's own cost shows apart
// from WebKit's. With --webkit-defaults it leaves out the choices made for a table
// UI (web_settings' `lean`), to show what they save.
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/web_settings.hpp"

namespace {

constexpr const char* kPage =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Minimal</title></head>"
    "<body><p>A static page.</p></body></html>";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool lean = !(argc > 1 && std::strcmp(argv[1], "--webkit-defaults") == 0);
  WebKitWebContext* context = dovra::shell::new_page_context();
  WebKitSettings* settings = dovra::shell::new_page_settings(false, lean);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 820, 520);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
