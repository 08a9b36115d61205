#!/usr/bin/python3
"""Computer use on a 2880x1800 X screen, each figure against a baseline
measured in the same run:

  1. the "screenshot" action (list displays, capture, Lanczos resize to
     1356x848, PNG, base64, pointer and desktop context), and its encoding
     step alone, against Pillow resizing the same RGBA capture with LANCZOS
     to the same size and saving it as PNG (its default settings, and at
     compression level 1);
  2. every other kind of action with its settle time skipped (tovra's own
     time, goal: under 10 ms), against `xdotool` doing a comparable step as
     a process (the cost of the usual tool for the job).

  3. the "cursor_position" action again with a GTK window focused and the
     accessibility bus up, so that the desktop context also reads the
     focused control, against the same action in step 2 (no bus).

A private Xvfb (-displayfd picks a free display) with openbox and three
terminals full of text gives the screen realistic content. The C++ side is
build/release/bench/computer_bench (Google Benchmark, medians of 5).

    /usr/bin/python3 bench/screenshot_bench.py [--bench build/release/bench/computer_bench]
"""

from __future__ import annotations

import argparse
import io
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
WIDTH, HEIGHT = 2880, 1800
SCALED = (1356, 848)  # the scaling rule's size for 2880x1800


def start_screen(procs: list[subprocess.Popen]) -> str:
    r, w = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{WIDTH}x{HEIGHT}x24",
         "-nolisten", "tcp", "-noreset"],
        pass_fds=(w,), stderr=subprocess.DEVNULL)
    procs.append(xvfb)
    os.close(w)
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    if not number.strip():
        sys.exit("Xvfb did not start")
    display = ":" + number.decode().strip()
    env = dict(os.environ, DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    if shutil.which("openbox"):
        procs.append(subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
    if shutil.which("xterm"):
        for geometry in ["100x50+0+0", "120x40+900+200", "80x60+1800+600"]:
            procs.append(subprocess.Popen(
                ["xterm", "-geometry", geometry, "-fa", "Monospace", "-fs", "11", "-e",
                 "ls -laR /usr/include | head -3000; sleep 100000"],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(3)  # windows mapped and filled
    return display


BUS_VARS = ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR")


def desktop_env(display: str, extra: dict[str, str] | None = None) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in BUS_VARS and k != "WAYLAND_DISPLAY"}
    return {**env, "DISPLAY": display, **(extra or {})}


def run_cpp(bench: Path, display: str, bus: dict[str, str] | None = None,
            only: str | None = None) -> tuple[dict[str, float], dict[str, float]]:
    """Median wall-clock and CPU times (ms) of each benchmark."""
    argv = [str(bench), "--benchmark_format=json", "--benchmark_repetitions=5",
            "--benchmark_report_aggregates_only=true"]
    if only:
        argv.append(f"--benchmark_filter={only}")
    out = subprocess.run(argv, env=desktop_env(display, bus), capture_output=True, text=True,
                         check=True, timeout=600)
    wall, cpu = {}, {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            name = b["run_name"].removeprefix("BM_").removesuffix("/real_time")
            scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
            wall[name] = b["real_time"] * scale
            cpu[name] = b["cpu_time"] * scale
    return wall, cpu


def stop_all(procs: list[subprocess.Popen]) -> None:
    """Ends what a benchmark started, the last started first."""
    for p in reversed(procs):
        p.terminate()
    for p in procs:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()


def median_ms(fn, runs: int, clock=time.perf_counter) -> float:
    times = []
    for _ in range(runs):
        t = clock()
        fn()
        times.append((clock() - t) * 1000)
    return statistics.median(times)


def pillow_baselines(display: str) -> dict[str, float]:
    from PIL import Image, ImageGrab
    rgba = ImageGrab.grab(xdisplay=display).convert("RGBA").tobytes()

    def resize_and_save(**options):
        image = Image.frombytes("RGBA", (WIDTH, HEIGHT), rgba)
        small = image.resize(SCALED, Image.LANCZOS)
        small.save(io.BytesIO(), "PNG", **options)

    # Wall time, and processor time, which a busy shared machine disturbs less.
    return {"default": median_ms(resize_and_save, 5),
            "level 1": median_ms(lambda: resize_and_save(compress_level=1), 5),
            "default cpu": median_ms(resize_and_save, 5, time.process_time),
            "level 1 cpu": median_ms(lambda: resize_and_save(compress_level=1), 5,
                                     time.process_time)}


def xdotool_baselines(display: str) -> dict[str, float]:
    env = dict(os.environ, DISPLAY=display)

    def run(*args):
        subprocess.run(["xdotool", *args], env=env, check=True, stdout=subprocess.DEVNULL)

    return {"mouse_move": median_ms(lambda: run("mousemove", "300", "200"), 20),
            "key": median_ms(lambda: run("key", "shift"), 20),
            "scroll": median_ms(lambda: run("click", "5"), 20)}


def with_accessibility_bus(bench: Path, display: str, procs: list[subprocess.Popen],
                           runtime: Path) -> tuple[float, float] | None:
    """cursor_position (wall, CPU ms) with a focused GTK window on a session bus."""
    window = REPO / "tests" / "e2e" / "accessible_window.py"
    if not shutil.which("dbus-daemon"):
        return None
    runtime.mkdir(mode=0o700)
    env = desktop_env(display, {"XDG_RUNTIME_DIR": str(runtime)})
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                           start_new_session=True)
    try:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        form = subprocess.Popen(["/usr/bin/python3", str(window), "form"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(form)
        if form.stdout.readline().strip() != "ready":
            return None
        wall, cpu = run_cpp(bench, display, {k: env[k] for k in BUS_VARS if k in env},
                            "Action/cursor_position")
        return wall["Action/cursor_position"], cpu["Action/cursor_position"]
    finally:
        os.killpg(bus.pid, signal.SIGTERM)  # the bus and the accessibility bus it started
        bus.wait(5)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", type=Path,
                        default=REPO / "build" / "release" / "bench" / "computer_bench")
    args = parser.parse_args()
    if not shutil.which("Xvfb"):
        sys.exit("Xvfb is not installed (scripts/setup.sh installs it)")
    procs: list[subprocess.Popen] = []
    try:
        display = start_screen(procs)
        cpp, cpu = run_cpp(args.bench, display)
        pillow = pillow_baselines(display)
        xdotool = xdotool_baselines(display) if shutil.which("xdotool") else {}
        with tempfile.TemporaryDirectory() as tmp:
            accessible = with_accessibility_bus(args.bench, display, procs, Path(tmp) / "run")
    finally:
        stop_all(procs)

    print(f"\nScreenshot of a {WIDTH}x{HEIGHT} screen to {SCALED[0]}x{SCALED[1]} "
          "(medians, ms; ratio = tovra / baseline, goal <= 0.5)")
    rows = [("screenshot action", cpp["ScreenshotAction"]),
            ("  capture alone", cpp["Capture"]),
            ("  resize + PNG + base64 alone", cpp["Encode"])]
    print(f"  {'':34}{'tovra':>9}{'Pillow':>9}{'ratio':>8}{'Pillow L1':>11}{'ratio':>8}")
    for name, ms in rows:
        print(f"  {name:34}{ms:9.1f}{pillow['default']:9.1f}{ms / pillow['default']:8.2f}"
              f"{pillow['level 1']:11.1f}{ms / pillow['level 1']:8.2f}")
    print("  the same in processor time:")
    rows = [("screenshot action", cpu["ScreenshotAction"]), ("  capture alone", cpu["Capture"]),
            ("  resize + PNG + base64 alone", cpu["Encode"])]
    for name, ms in rows:
        print(f"  {name:34}{ms:9.1f}{pillow['default cpu']:9.1f}"
              f"{ms / pillow['default cpu']:8.2f}{pillow['level 1 cpu']:11.1f}"
              f"{ms / pillow['level 1 cpu']:8.2f}")

    print("\nActions without their settle time (medians, ms; goal < 10 ms; "
          "ratio = tovra / xdotool as a process; CPU = tovra's own processor time)")
    print(f"  {'':20}{'tovra':>9}{'xdotool':>9}{'ratio':>8}{'CPU':>8}")
    print(f"  {'status check (before each)':20}{cpp['Status']:9.2f}{'':17}{cpu['Status']:8.2f}")
    for name in ["cursor_position", "mouse_move", "left_click", "key", "type", "type_unbound",
                 "scroll", "drag"]:
        ms = cpp[f"Action/{name}"]
        base = xdotool.get(name)
        ratio = f"{ms / base:8.2f}" if base else f"{'':8}"
        base_text = f"{base:9.1f}" if base else f"{'':9}"
        note = "  (its 24 pauses of 8 ms skipped too)" if name == "drag" else ""
        print(f"  {name:20}{ms:9.2f}{base_text}{ratio}{cpu[f'Action/{name}']:8.2f}{note}")

    if accessible:
        wall, cpu_ms = accessible
        base = cpp["Action/cursor_position"]
        print("\ncursor_position with the focused control read from the accessibility bus "
              "(a GTK window focused; medians, ms)")
        print(f"  {'':20}{'tovra':>9}{'no bus':>9}{'ratio':>8}{'CPU':>8}")
        print(f"  {'cursor_position':20}{wall:9.2f}{base:9.2f}{wall / base:8.2f}{cpu_ms:8.2f}")


if __name__ == "__main__":
    main()
