"""A stand-in for the desktop's services on a test's session bus: the notification
service (org.freedesktop.Notifications) and the settings portal's light or dark
preference (org.freedesktop.portal.Desktop). Writes every call it gets as one JSON
line on standard output ("ready" once it owns both names); a line "color-scheme N" on
standard input changes the preference (0 none, 1 dark, 2 light), which starts at the
first argument. Run with the system's python3 (gi.repository.Gio)."""

import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NOTIFICATIONS = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <method name="Notify">
      <arg direction="in" type="s" name="app_name"/>
      <arg direction="in" type="u" name="replaces_id"/>
      <arg direction="in" type="s" name="app_icon"/>
      <arg direction="in" type="s" name="summary"/>
      <arg direction="in" type="s" name="body"/>
      <arg direction="in" type="as" name="actions"/>
      <arg direction="in" type="a{sv}" name="hints"/>
      <arg direction="in" type="i" name="expire_timeout"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""

SETTINGS = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg direction="in" type="s" name="namespace"/>
      <arg direction="in" type="s" name="key"/>
      <arg direction="out" type="v"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
APPEARANCE = ("org.freedesktop.appearance", "color-scheme")


def say(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def main():
    last_id = 0

    def on_call(connection, sender, path, interface, method, params, invocation):
        nonlocal last_id
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("lab", "lab", "1", "1.2")))
        elif method == "Notify":
            app_name, replaces_id, _icon, summary, body, actions, _hints, _timeout = params.unpack()
            last_id = replaces_id or last_id + 1
            say({"call": "Notify", "app_name": app_name, "replaces_id": replaces_id, "summary": summary,
                 "body": body, "actions": actions, "id": last_id})
            invocation.return_value(GLib.Variant("(u)", (last_id,)))
        else:
            say({"call": method, "args": params.unpack()})
            invocation.return_value(None)

    scheme = int(sys.argv[1]) if len(sys.argv) > 1 else 0

    def on_settings_call(connection, sender, path, interface, method, params, invocation):
        say({"call": method, "args": params.unpack()})
        if method == "Read" and params.unpack() == APPEARANCE:
            # Read answers the value inside a variant of its own.
            invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", scheme)),)))
        else:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS).interfaces[0]
    bus.register_object("/org/freedesktop/Notifications", info, on_call, None, None)
    settings = Gio.DBusNodeInfo.new_for_xml(SETTINGS).interfaces[0]
    bus.register_object("/org/freedesktop/portal/desktop", settings, on_settings_call, None, None)
    loop = GLib.MainLoop()
    owned = []

    def on_owned(_connection, name):
        owned.append(name)
        if len(owned) == 2:
            say("ready")

    for name in ("org.freedesktop.Notifications", "org.freedesktop.portal.Desktop"):
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, on_owned, lambda *_: loop.quit())

    def on_input(channel, _condition):
        nonlocal scheme
        line = channel.readline()
        if not line:
            return False
        words = line.split()
        if len(words) == 2 and words[0] == "color-scheme":
            scheme = int(words[1])
            bus.emit_signal(None, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                            "SettingChanged", GLib.Variant("(ssv)", (*APPEARANCE, GLib.Variant("u", scheme))))
            bus.flush_sync(None)
            say({"changed": scheme})
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)  # SIGTERM
    loop.run()


if __name__ == "__main__":
    main()
