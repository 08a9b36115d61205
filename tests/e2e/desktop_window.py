"""Windows for the desktop tests, drawn with Tk.

    desktop_window.py pattern W H   an unmanaged window over (0, 0, W, H) in
                                    four flat quadrants (see QUADRANTS)
    desktop_window.py input         a managed window titled "tovra input"
                                    that prints one JSON line per key press,
                                    mouse button press and release, and
                                    motion with button 1 held, on stdout

Both print "ready" once mapped.
"""

import json
import sys
import tkinter as tk

# top-left, top-right, bottom-left, bottom-right
QUADRANTS = ["#ff0000", "#00ff00", "#0000ff", "#ffff00"]


def emit(record):
    print(json.dumps(record), flush=True)


def pattern(width: int, height: int) -> None:
    root = tk.Tk()
    root.overrideredirect(True)
    root.geometry(f"{width}x{height}+0+0")
    canvas = tk.Canvas(root, width=width, height=height, highlightthickness=0, borderwidth=0)
    canvas.place(x=0, y=0)
    w2, h2 = width // 2, height // 2
    for (x0, y0, x1, y1), colour in zip(
            [(0, 0, w2, h2), (w2, 0, width, h2), (0, h2, w2, height), (w2, h2, width, height)],
            QUADRANTS):
        canvas.create_rectangle(x0, y0, x1, y1, fill=colour, width=0)
    root.after(300, lambda: emit("ready"))
    root.mainloop()


def input_window() -> None:
    root = tk.Tk()
    root.title("tovra input")
    root.geometry("800x500+200+150")
    text = tk.Text(root)
    text.pack(fill="both", expand=True)
    text.focus_set()
    text.bind("<KeyPress>", lambda e: emit(
        {"key": e.keysym, "char": e.char, "state": e.state & 0x0d}))  # shift, control, mod1
    root.bind_all("<ButtonPress>", lambda e: emit(
        {"button": e.num, "x": e.x_root, "y": e.y_root, "state": e.state & 0x0d}))
    root.bind_all("<ButtonRelease>", lambda e: emit(
        {"release": e.num, "x": e.x_root, "y": e.y_root}))
    root.bind_all("<B1-Motion>", lambda e: emit({"drag": [e.x_root, e.y_root]}))
    root.after(500, lambda: (text.focus_force(), emit("ready")))
    root.mainloop()


if __name__ == "__main__":
    if sys.argv[1] == "pattern":
        pattern(int(sys.argv[2]), int(sys.argv[3]))
    else:
        input_window()
