/*
 * Follows the desktop settings portal's appearance color-scheme over D-Bus and maps it onto GTK's
 * gtk-application-prefer-dark-theme setting. follow_desktop_color_scheme subscribes to
 * SettingChanged first and then sends one asynchronous Read, so a change made while the Read is in
 * flight still arrives. Both answers go through color_scheme_of, which unwraps the value to a
 * number, and then through apply. The one piece of shared state, g_configured_dark, is filled by
 * the first apply, so any later non-dark scheme restores what the GTK configuration said instead
 * of forcing light.
 */
#include "shell/gtk/color_scheme.hpp"

#include <cstdint>
#include <optional>

#include <gtk/gtk.h>

namespace dovra::shell {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr std::uint32_t kPreferDark = 1;
constexpr int kReadTimeoutMs = 2000;
constexpr const char* kPreferDarkProperty = "gtk-application-prefer-dark-theme";

// The portal's color-scheme from a Read answer or a SettingChanged value (Read wraps
// it in one variant more): 0 no preference, 1 dark, 2 light; nothing when the value
// is not a number.
std::optional<std::uint32_t> color_scheme_of(GVariant* value) {
  if (value == nullptr) return std::nullopt;
  // Takes a reference of its own so the loop can release each level the same way; the caller's
  // reference to `value` stays the caller's to release.
  GVariant* inner = g_variant_ref(value);
  // At most two wrappings: Read's and the value's own.
  for (int depth = 0; depth < 2 && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT); ++depth) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<std::uint32_t> scheme;
  // A value of any other type, such as a string, gives nothing, and the GTK setting is left as it
  // is.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  return scheme;
}

// What the GTK configuration said before the portal was heard.
std::optional<gboolean> g_configured_dark;

void apply(std::uint32_t scheme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  // Read only on the first apply, before anything here has overwritten the property; later calls
  // reuse the remembered value.
  if (!g_configured_dark) {
    gboolean configured = FALSE;
    g_object_get(settings, kPreferDarkProperty, &configured, nullptr);
    g_configured_dark = configured;
  }
  // Only 1 forces dark. With a configured FALSE, scheme 0 or 2 sets FALSE, and with a configured
  // TRUE both set TRUE.
  const gboolean dark = scheme == kPreferDark ? TRUE : *g_configured_dark;
  g_object_set(settings, kPreferDarkProperty, dark, nullptr);
}

void on_read(GObject* bus, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {  // no portal, or one without this setting: the GTK configuration stands
    g_clear_error(&error);
    return;
  }
  // The reply's type was checked as "(v)" by the call, so child 0 exists; it is a new reference,
  // released below.
  GVariant* value = g_variant_get_child_value(reply, 0);
  if (auto scheme = color_scheme_of(value)) apply(*scheme);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer) {
  // g_variant_get does not accept a value of another type, so a malformed signal is ignored here.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* name_space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The two strings borrow from `parameters`; `value` is a new reference and must be released at
  // the end.
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  if (g_strcmp0(name_space, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
    if (auto scheme = color_scheme_of(value)) apply(*scheme);
  }
  g_variant_unref(value);
}

}  // namespace

void follow_desktop_color_scheme(GDBusConnection* bus) {
  if (bus == nullptr) return;
  // The last match argument filters on the signal's first argument, so only changes in the
  // appearance namespace reach the handler.
  g_dbus_connection_signal_subscribe(bus, kPortal, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr, nullptr);
  // A reply of any other type, a missing portal or a timeout after kReadTimeoutMs all reach
  // on_read as an error, which leaves the GTK configuration in place.
  g_dbus_connection_call(bus, kPortal, kPortalPath, kSettingsInterface, "Read",
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kReadTimeoutMs, nullptr, on_read, nullptr);
}

}  // namespace dovra::shell
