#!/usr/bin/python3
"""Computer use on a headless sway (wlroots), each figure against a
baseline measured in the same run:

  1. the "screenshot" action of a 1440x900 output at scale 2 (a 2880x1800
     capture, scaled to 1356x848, PNG, base64, pointer and desktop
     context) against Pillow resizing the same capture (taken with grim)
     with LANCZOS to the same size and saving it as PNG (goal <= 0.5);
  2. every other kind of action with its settle time skipped (tovra's own
     time, goal: under 10 ms);
  3. typing speed: the "type" action of a 188-character paragraph with a
     few characters outside ASCII against `wtype` typing the same text;
  4. the capture and the screenshot action of the same output turned a
     quarter (its buffer turned back on every capture) against the output
     unturned, measured one after the other.

A GTK window full of text gives the output realistic content. The C++
side is build/release/bench/computer_bench (Google Benchmark, medians of 5).

    /usr/bin/python3 bench/wayland_bench.py [--bench build/release/bench/computer_bench]
"""

from __future__ import annotations

import argparse
import io
import json
import shutil
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from sway_session import Sway  # noqa: E402

sys.path.insert(0, str(REPO / "bench"))
from screenshot_bench import median_ms  # noqa: E402

SCALED = (1356, 848)
PARAGRAPH = ("The quick brown fox jumps over the lazy dog; Grüße aus Köln! 0123456789 "
             "Pack my box with five dozen liquor jugs. Ça va? Naïve café — déjà vu. "
             "How vexingly quick daft zebras jump, 42 times.")
CONFIG = """\
default_border none
focus_follows_mouse no
output HEADLESS-1 mode 2880x1800 position 0 0 scale 2
"""
TEXT_WINDOW = """
import subprocess, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
text = subprocess.run("ls -laR /usr/include | head -3000", shell=True, capture_output=True,
                      text=True).stdout
w = Gtk.Window(title="text")
view = Gtk.TextView()
view.get_buffer().set_text(text)
scroll = Gtk.ScrolledWindow()
scroll.add(view)
w.add(scroll)
w.show_all()
Gtk.main()
"""


def run_cpp(bench: Path, env: dict[str, str],
            only: str = "") -> tuple[dict[str, float], dict[str, float]]:
    argv = [str(bench), "--benchmark_format=json", "--benchmark_repetitions=5",
            "--benchmark_report_aggregates_only=true"]
    if only:
        argv.append(f"--benchmark_filter={only}")
    out = subprocess.run(argv, env=env, capture_output=True, text=True, check=True, timeout=900)
    wall, cpu = {}, {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            if b.get("error_occurred"):
                continue
            name = b["run_name"].removeprefix("BM_").removesuffix("/real_time")
            scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
            wall[name] = b["real_time"] * scale
            cpu[name] = b["cpu_time"] * scale
    return wall, cpu


def pillow_baselines(env: dict[str, str]) -> dict[str, float]:
    from PIL import Image
    ppm = subprocess.run(["grim", "-t", "ppm", "-"], env=env, capture_output=True,
                         check=True).stdout
    capture = Image.open(io.BytesIO(ppm)).convert("RGBA")
    size, rgba = capture.size, capture.tobytes()

    def resize_and_save(**options):
        image = Image.frombytes("RGBA", size, rgba)
        image.resize(SCALED, Image.LANCZOS).save(io.BytesIO(), "PNG", **options)

    return {"default": median_ms(resize_and_save, 5),
            "default cpu": median_ms(resize_and_save, 5, time.process_time),
            "size": size}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", type=Path,
                        default=REPO / "build" / "release" / "bench" / "computer_bench")
    args = parser.parse_args()
    for tool in ("sway", "grim", "wtype"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (scripts/setup.sh installs it)")
    sway = Sway(CONFIG)
    try:
        sway.spawn([sys.executable, "-c", TEXT_WINDOW])
        time.sleep(3)  # mapped and drawn
        env = dict(sway.env)
        cpp, cpu = run_cpp(args.bench, env)
        pillow = pillow_baselines(env)
        wtype = median_ms(lambda: subprocess.run(["wtype", PARAGRAPH], env=env, check=True), 5)
        shots = "^BM_(Capture|ScreenshotAction)/"
        unturned, _ = run_cpp(args.bench, env, shots)
        sway.msg("output", "HEADLESS-1", "transform", "90")
        time.sleep(1)  # the window laid out again and drawn
        turned, _ = run_cpp(args.bench, env, shots)
    finally:
        sway.stop()

    w, h = pillow["size"]
    print(f"\nScreenshot of a {w}x{h} capture (1440x900 at scale 2) to "
          f"{SCALED[0]}x{SCALED[1]} (medians, ms; ratio = tovra / Pillow, goal <= 0.5)")
    print(f"  {'':34}{'tovra':>9}{'Pillow':>9}{'ratio':>8}")
    for name, key in [("screenshot action", "ScreenshotAction"), ("  capture alone", "Capture"),
                      ("  resize + PNG + base64 alone", "Encode")]:
        ms = cpp[key]
        print(f"  {name:34}{ms:9.1f}{pillow['default']:9.1f}{ms / pillow['default']:8.2f}")
    ms = cpu["ScreenshotAction"]
    print(f"  {'screenshot action, processor time':34}{ms:9.1f}{pillow['default cpu']:9.1f}"
          f"{ms / pillow['default cpu']:8.2f}")

    print("\nActions without their settle time (medians, ms; goal < 10 ms; "
          "CPU = tovra's own processor time)")
    print(f"  {'':20}{'tovra':>9}{'CPU':>8}")
    print(f"  {'status check':20}{cpp['Status']:9.2f}{cpu['Status']:8.2f}")
    for name in ["cursor_position", "mouse_move", "left_click", "key", "type", "type_unbound",
                 "scroll", "drag"]:
        key = f"Action/{name}"
        if key in cpp:
            note = "  (its 24 pauses of 8 ms skipped too)" if name == "drag" else ""
            print(f"  {name:20}{cpp[key]:9.2f}{cpu[key]:8.2f}{note}")

    ms = cpp["Action/type_paragraph"]
    print(f"\nTyping {len(PARAGRAPH)} characters (medians, ms; ratio = tovra / wtype)")
    print(f"  {'':20}{'tovra':>9}{'wtype':>9}{'ratio':>8}")
    print(f"  {'type':20}{ms:9.2f}{wtype:9.2f}{ms / wtype:8.2f}")

    print("\nThe output turned a quarter against unturned, one after the other "
          "(medians, ms; ratio = turned / unturned)")
    print(f"  {'':20}{'turned':>9}{'unturned':>10}{'ratio':>8}")
    for name, key in [("capture alone", "Capture"), ("screenshot action", "ScreenshotAction")]:
        print(f"  {name:20}{turned[key]:9.1f}{unturned[key]:10.1f}"
              f"{turned[key] / unturned[key]:8.2f}")


if __name__ == "__main__":
    main()
