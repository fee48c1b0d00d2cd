"""Another X client's window that takes the keyboard focus, as a second application
would. Prints "active" / "inactive" as its window gains and loses the focus; a
"present" line on standard input asks for the focus again. Run with the system's
python3 (gi.repository.Gtk)."""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    window = Gtk.Window(title="Elsewhere")
    window.set_default_size(300, 200)
    window.connect("notify::is-active", lambda w, _: say("active" if w.is_active() else "inactive"))
    window.connect("destroy", Gtk.main_quit)

    def on_input(channel, _condition):
        line = channel.readline()
        if not line:
            Gtk.main_quit()
            return False
        if line.strip() == "present":
            window.present()
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, Gtk.main_quit)  # SIGTERM
    window.show_all()
    window.present()
    Gtk.main()


if __name__ == "__main__":
    main()
