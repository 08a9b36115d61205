"""A GTK window that publishes its controls on the accessibility bus.

    accessible_window.py form      a normal window titled "Form under test":
                                   a text entry named "Name field" holding
                                   "hello value" (focused at start), a
                                   password entry holding "hunter2", and a
                                   button "Press me"
    accessible_window.py desktop   a desktop-type window with a list of two
                                   rows (focused at start) and a text entry
    accessible_window.py editor    a window filled by an empty text view
                                   (focused); SIGUSR1 prints its text as a
                                   JSON string on a line of its own

Each prints "ready" once shown and focused.
"""

import json
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def form() -> Gtk.Window:
    window = Gtk.Window(title="Form under test")
    window.set_default_size(400, 200)
    window.move(100, 100)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
    name = Gtk.Entry()
    name.set_text("hello value")
    name.get_accessible().set_name("Name field")
    secret = Gtk.Entry()
    secret.set_visibility(False)
    secret.set_text("hunter2")
    box.add(name)
    box.add(secret)
    box.add(Gtk.Button(label="Press me"))
    window.add(box)
    window.show_all()
    name.grab_focus()
    return window


def desktop() -> Gtk.Window:
    window = Gtk.Window(title="Desktop")
    window.set_type_hint(Gdk.WindowTypeHint.DESKTOP)
    window.set_default_size(600, 400)
    window.move(0, 0)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
    files = Gtk.ListBox()
    for label in ("Documents", "Pictures"):
        files.add(Gtk.Label(label=label))
    box.add(files)
    box.add(Gtk.Entry())
    window.add(box)
    window.show_all()
    files.get_row_at_index(0).grab_focus()
    return window


def editor() -> Gtk.Window:
    window = Gtk.Window(title="Editor")
    window.set_default_size(600, 400)
    window.move(0, 0)
    view = Gtk.TextView()
    window.add(view)
    window.show_all()
    view.grab_focus()

    def report():
        buffer = view.get_buffer()
        print(json.dumps(buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)),
              flush=True)
        return True

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, report)
    return window


def main() -> None:
    window = {"form": form, "desktop": desktop, "editor": editor}[sys.argv[1]]()
    window.connect("destroy", Gtk.main_quit)

    def ready():
        print("ready", flush=True)
        return False

    GLib.timeout_add(500, ready)
    Gtk.main()


if __name__ == "__main__":
    main()
