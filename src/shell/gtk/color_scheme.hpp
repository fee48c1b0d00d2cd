#pragma once
// The desktop's light or dark preference. GTK 3 and the page's prefers-color-scheme
// follow the GTK configuration (its theme and gtk-application-prefer-dark-theme) on
// their own; desktops that state the preference only through the settings portal
// (org.freedesktop.appearance color-scheme) are followed here.

#include <gio/gio.h>

namespace dovra::shell {

// Reads the portal's color-scheme once and follows its changes: a dark preference
// sets gtk-application-prefer-dark-theme, any other gives the setting back the value
// the GTK configuration gave it. Main thread, once GTK is initialised; `bus` may be null
// (no session bus: nothing to follow).
void follow_desktop_color_scheme(GDBusConnection* bus);

}  // namespace dovra::shell
