#include "shell/gtk/window_shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "host/app_handle.hpp"
#include "runtime/paced_writer.hpp"
#include "runtime/runtime.hpp"
#include "shell/gtk/asset_scheme.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/color_scheme.hpp"
#include "shell/gtk/gtk_app_handle.hpp"
#include "shell/gtk/main_thread_probe.hpp"
#include "shell/gtk/page_protocol.hpp"
#include "shell/gtk/web_settings.hpp"

namespace dovra::shell {
namespace {

constexpr int kDefaultWidth = 820;
constexpr int kDefaultHeight = 520;
constexpr int kMinWidth = 640;
constexpr int kMinHeight = 360;
constexpr const char* kWindowLabel = "main";
constexpr int kBusCallTimeoutMs = 2000;
constexpr const char* kIconResources[] = {
    "/com/quorvane/dovra/icons/32x32.png",
    "/com/quorvane/dovra/icons/128x128.png",
    "/com/quorvane/dovra/icons/128x128@2x.png",
};

struct Shell {
  std::unique_ptr<Backend> backend;
  bool automation = false;
  std::shared_ptr<PageBridge> bridge;
  AppHandlePtr app;
  // Kept for the life of the process: an automation session belongs to the context
  // and must outlive the window it closes.
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool started = false;
};

std::string text(std::string_view view) { return std::string(view); }

GList* load_icons() {
  GList* icons = nullptr;
  for (const char* resource : kIconResources) {
    GError* error = nullptr;
    GdkPixbuf* icon = gdk_pixbuf_new_from_resource(resource, &error);
    if (icon == nullptr) {
      std::fprintf(stderr, "Window: icon %s: %s\n", resource, error->message);
      g_error_free(error);
      continue;
    }
    icons = g_list_append(icons, icon);
  }
  return icons;
}

// Only the embedded page is ever shown; links go through the opener command.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// A crashed page process leaves a blank window; start the page again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  std::fprintf(stderr, "Window: the page process ended (%s); reloading the page\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
  webkit_web_view_load_uri(view, text(kStartUri).c_str());
}

// The page (or WebDriver ending its session) asked to close: close the window.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window != nullptr) gtk_widget_destroy(shell->window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->window = nullptr;
  shell->view = nullptr;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  return shell->view;  // the one window's view, created for automation
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, text(kProductName).c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(std::string(kAppVersion).c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

WebKitWebView* build_web_view(Shell& shell) {
  WebKitWebContext* context = new_page_context();
  shell.context = context;
  register_asset_scheme(context);
  if (shell.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  shell.bridge->install(content);

  WebKitSettings* settings = new_page_settings(shell.automation);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                            "web-context", context,
                                            "user-content-manager", content,
                                            "settings", settings,
                                            "is-controlled-by-automation", shell.automation,
                                            nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &shell);
  shell.bridge->attach(view);
  return view;
}

void on_activate(GtkApplication* application, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window != nullptr) {  // activated again (a second launch): show the one window
    gtk_window_present(GTK_WINDOW(shell->window));
    return;
  }
  if (shell->started) return;  // the window was closed; the application is quitting

  GtkWidget* window = gtk_application_window_new(application);
  gtk_widget_set_name(window, kWindowLabel);
  gtk_window_set_role(GTK_WINDOW(window), kWindowLabel);
  gtk_window_set_title(GTK_WINDOW(window), text(kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kDefaultWidth, kDefaultHeight);
  GdkGeometry limits{};
  limits.min_width = kMinWidth;
  limits.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  if (GList* icons = load_icons()) {
    gtk_window_set_icon_list(GTK_WINDOW(window), icons);
    g_list_free_full(icons, g_object_unref);
  }
  shell->window = window;
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), shell);

  follow_desktop_color_scheme(g_application_get_dbus_connection(G_APPLICATION(application)));
  WebKitWebView* view = build_web_view(*shell);
  shell->view = view;
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, text(kStartUri).c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  start_main_thread_probe();

  // The setup hook, once the window and its page exist: discovery starts here.
  shell->started = true;
  start_discovery(*shell->backend, shell->app);
}

// True when a first start of the window holds the application's name on the session
// bus: this start then only asks it to show its window. Without a session bus every
// start runs on its own.
bool first_instance_running() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", text(kAppIdentifier).c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kBusCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// A second start: registering finds the first one, which gets "activate" and
// presents its window; this process never binds the port nor opens the display.
int activate_first_instance() {
  GtkApplication* application =
      gtk_application_new(text(kAppIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  const int status = g_application_run(G_APPLICATION(application), 0, nullptr);
  g_object_unref(application);
  return status;
}

}  // namespace

bool automation_requested(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

int run_window_shell() {
  if (first_instance_running()) return activate_first_instance();

  // Shared with the runtime's tasks, which stay suspended in it after the runtime has
  // stopped: it lives until the process ends.
  auto* shell = new Shell;
  shell->automation = automation_requested(std::getenv(kAutomationVariable));

  auto backend = prepare_backend();
  if (!backend) {
    // The first start may have taken the port and its name just now.
    if (first_instance_running()) {
      delete shell;
      return activate_first_instance();
    }
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    delete shell;
    return 1;
  }
  shell->backend = std::move(*backend);

  // Page calls go to the command table; answers come back through the bridge.
  shell->bridge = std::make_shared<PageBridge>(
      std::string(kAppVersion),
      [shell](const std::string& command, const Json& args, CommandReply reply) {
        dispatch_command(shell->app, shell->backend->state, command, args, std::move(reply));
      });
  const char* export_path = std::getenv(kExportPathVariable);
  shell->app = std::make_shared<GtkAppHandle>(
      shell->bridge, [shell] { return shell->window != nullptr ? GTK_WINDOW(shell->window) : nullptr; },
      export_path != nullptr ? export_path : "");

  g_set_application_name(text(kProductName).c_str());
  GtkApplication* application =
      gtk_application_new(text(kAppIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), shell);
  // The command line is ours, not GApplication's: it takes no options.
  const int status = g_application_run(G_APPLICATION(application), 0, nullptr);
  g_object_unref(application);
  // No task may still run while static objects are destroyed on the way out.
  stop_runtime();
  // The known boards and the inventory are written by writers of their own: let them finish.
  shell->backend->state.inventory.flush();
  flush_paced_writers();
  return status;
}

}  // namespace dovra::shell
