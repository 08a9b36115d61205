"""A probe window for the Wayland desktop tests, drawn with GTK on Wayland.

    wayland_window.py COLOUR TITLE   a window filled with COLOUR ("#rrggbb"),
                                     or, for "quadrants", with the four
                                     colours of QUADRANTS (top left, top
                                     right, bottom left, bottom right),
                                     titled TITLE, that prints one JSON line
                                     per pointer motion, button press and
                                     release, scroll step and key press on
                                     stdout; coordinates are the window's own
                                     (logical pixels, floats)

It prints "ready" once it has drawn itself. With TOVRA_PROBE_FULLSCREEN set
it asks to fill its output (for compositors that do not tile).
"""

import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


QUADRANTS = ["#ff0000", "#00ff00", "#0000ff", "#ffff00"]


def emit(record):
    print(json.dumps(record), flush=True)


def main(colour: str, title: str) -> None:
    window = Gtk.Window(title=title)
    window.set_decorated(False)
    area = Gtk.DrawingArea()
    area.set_can_focus(True)
    window.add(area)
    background = f"background-color: {colour};"
    if colour == "quadrants":
        background = ("background-image: " + ", ".join(
                          f"linear-gradient({c}, {c})" for c in QUADRANTS) + ";"
                      " background-size: 50% 50%; background-repeat: no-repeat;"
                      " background-position: left top, right top, left bottom, right bottom;")
    css = Gtk.CssProvider()
    css.load_from_data(f"window, drawingarea {{ {background} }}".encode())
    Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css,
                                             Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    # Drawn by the time the compositor has shown a few frames of it.
    window.connect("map-event", lambda *a: GLib.timeout_add(300, lambda: emit("ready")))
    area.add_events(Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.BUTTON_PRESS_MASK
                    | Gdk.EventMask.BUTTON_RELEASE_MASK | Gdk.EventMask.SCROLL_MASK
                    | Gdk.EventMask.SMOOTH_SCROLL_MASK | Gdk.EventMask.KEY_PRESS_MASK)

    def state(event):
        s = event.state
        return [name for name, bit in (("shift", Gdk.ModifierType.SHIFT_MASK),
                                       ("control", Gdk.ModifierType.CONTROL_MASK),
                                       ("alt", Gdk.ModifierType.MOD1_MASK),
                                       ("super", Gdk.ModifierType.SUPER_MASK |
                                        Gdk.ModifierType.MOD4_MASK)) if s & bit]

    area.connect("motion-notify-event", lambda w, e: emit(
        {"motion": [e.x, e.y], "state": state(e),
         "button1": bool(e.state & Gdk.ModifierType.BUTTON1_MASK)}))

    def button(kind):
        def handler(w, e):
            if e.type in (Gdk.EventType._2BUTTON_PRESS, Gdk.EventType._3BUTTON_PRESS):
                emit({"multi": 2 if e.type == Gdk.EventType._2BUTTON_PRESS else 3})
                return True
            emit({kind: e.button, "x": e.x, "y": e.y})
            return True
        return handler

    area.connect("button-press-event", button("press"))
    area.connect("button-release-event", button("release"))

    def scroll(w, e):
        if e.direction == Gdk.ScrollDirection.SMOOTH:
            ok, dx, dy = e.get_scroll_deltas()
            emit({"scroll": [dx, dy]})
        else:
            emit({"scroll": e.direction.value_nick})
        return True

    area.connect("scroll-event", scroll)

    def key(w, e):
        code = Gdk.keyval_to_unicode(e.keyval)
        emit({"key": Gdk.keyval_name(e.keyval), "char": chr(code) if code else "",
              "state": state(e)})
        return True

    area.connect("key-press-event", key)
    window.connect("destroy", Gtk.main_quit)
    # A compositor that does not tile (mutter) is asked to fill the output.
    if os.environ.get("TOVRA_PROBE_FULLSCREEN"):
        window.fullscreen()
    window.show_all()
    area.grab_focus()
    Gtk.main()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
