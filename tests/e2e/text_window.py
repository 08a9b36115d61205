"""A GTK text editor for the Wayland typing tests and benchmarks.

    text_window.py TITLE [BUSY_MS]   a window titled TITLE holding one
                                     focused text view; with BUSY_MS, the
                                     main loop is kept busy BUSY_MS out of
                                     every 100 ms (an application under
                                     load, slow to read its events)

It prints "ready" once it has drawn itself, then answers lines on stdin:
"length" with {"length": N} (characters in the view), "text" with
{"text": ...}, "clear" with "cleared" after emptying the view, "scrolls"
with {"scrolls": N}, the lines scrolled over the view so far (up or down).
"""

import json
import sys
import threading
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def emit(record):
    print(json.dumps(record), flush=True)


def main(title: str, busy_ms: int) -> None:
    window = Gtk.Window(title=title)
    window.set_decorated(False)
    view = Gtk.TextView()
    buffer = view.get_buffer()
    # Enough lines that a long scroll has somewhere to go.
    buffer.set_text("\n" * 200)
    scrolled = Gtk.ScrolledWindow()
    scrolled.add(view)
    window.add(scrolled)
    scrolls = [0.0]

    # Seen before the scrolled window takes them: the lines, whether they
    # come as wheel steps or smooth deltas.
    wheel = Gtk.EventControllerScroll.new(view, Gtk.EventControllerScrollFlags.VERTICAL)
    wheel.set_propagation_phase(Gtk.PropagationPhase.CAPTURE)
    wheel.connect("scroll", lambda c, dx, dy: scrolls.__setitem__(0, scrolls[0] + abs(dy)))
    window.connect("map-event", lambda *a: GLib.timeout_add(300, lambda: emit("ready")))
    window.connect("destroy", Gtk.main_quit)

    def command(line: str) -> bool:
        line = line.strip()
        if line == "length":
            emit({"length": buffer.get_char_count()})
        elif line == "text":
            emit({"text": buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)})
        elif line == "clear":
            buffer.set_text("")
            emit("cleared")
        elif line == "scrolls":
            emit({"scrolls": round(scrolls[0])})
        return False

    def read_stdin():
        for line in sys.stdin:
            GLib.idle_add(command, line)

    threading.Thread(target=read_stdin, daemon=True).start()
    if busy_ms > 0:
        def busy():
            end = time.monotonic() + busy_ms / 1000
            while time.monotonic() < end:
                pass
            return True
        GLib.timeout_add(100, busy)
    window.show_all()
    view.grab_focus()
    Gtk.main()


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 0)
