#include "shell/gtk/main_thread.hpp"

#include <glib.h>

namespace dovra::shell {
namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main(std::function<void()> work) {
  if (!work) return;
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) {
    work();
    return;
  }
  // What g_main_context_invoke() does from another thread, without its shortcut of
  // acquiring the context and running the work right here when nobody owns it (before
  // the main loop starts or after it has ended): that would run GTK code on a worker.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(work)), destroy_work);
  g_source_set_static_name(source, "dovra: run on main thread");
  g_source_attach(source, context);
  g_source_unref(source);
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace dovra::shell
