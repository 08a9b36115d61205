"""Computer use through the real binary on a headless sway (wlroots).

One sway with two outputs: HEADLESS-1, 1280x800 at scale 1 at the origin,
and HEADLESS-2, 1280x800 pixels at scale 2 (640x400 logical) to its right.
A probe window (wayland_window.py) fills each output with its own colour
and reports the pointer, buttons, wheel and keys it receives. sway refuses
to run as root, so under root it runs as nobody (setpriv); the runner and
the windows, as root, reach its socket all the same.
"""

from __future__ import annotations

import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import SharedRunner
from harness import Runner, WsServer
from sway_session import Sway
from test_computer_x11 import ACCESSIBLE_WINDOW, HAS_GTK, Window, act, decode_png, to_global

HERE = Path(__file__).resolve().parent
PROBE = HERE / "wayland_window.py"
COLOURS = {"HEADLESS-1": (32, 64, 128), "HEADLESS-2": (200, 120, 40)}

pytestmark = pytest.mark.skipif(shutil.which("sway") is None,
                                reason="sway is not installed (scripts/setup.sh installs it)")

class Probe(Window):
    """A wayland_window.py process; its JSON lines arrive on a queue."""

    def __init__(self, sway: Sway, colour: tuple[int, int, int] | str, title: str):
        hex_colour = colour if isinstance(colour, str) else "#%02x%02x%02x" % colour
        self.proc = sway.spawn([sys.executable, str(PROBE), hex_colour, title],
                               stdout=subprocess.PIPE, text=True)
        self.events: queue.Queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.next(timeout=20) == "ready"

    def gather(self, done, timeout: float = 10.0) -> list:
        """Events until `done(events)` holds (a loaded machine may be slow to
        deliver), and any that follow within a moment."""
        out: list = []
        deadline = time.monotonic() + timeout
        while not done(out):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                out.append(self.events.get(timeout=left))
            except queue.Empty:
                break
        return out + self.drain(0.1)

    def only(self, kind: str, count: int) -> list:
        """The events of one kind, once `count` of them came."""
        def of_kind(events):
            return [e for e in events if isinstance(e, dict) and kind in e]
        return of_kind(self.gather(lambda events: len(of_kind(events)) >= count))


@contextmanager
def runner_on(tovra_bin: str, base: Path, sway: Sway, without: tuple[str, ...] = (),
              extra: dict[str, str] | None = None):
    base.mkdir(parents=True, exist_ok=True)
    (base / "home").mkdir(exist_ok=True)
    (base / "work").mkdir(exist_ok=True)
    server = WsServer().start()
    env = {k: v for k, v in sway.env.items() if k not in without} | (extra or {})
    env["HOME"] = str(base / "home")
    argv = [tovra_bin, "connect", "--no-update-check", "--token", "test-token",
            "--url", server.url(), "--work-dir", str(base / "work")]
    runner = Runner(argv, env)
    try:
        conn = server.next_conn(timeout=10)
        json.loads(conn.recv(timeout=10))
        runner.wait_connected()
        yield SharedRunner(server, runner, conn, base / "work")
    finally:
        runner.kill()
        server.stop()


@pytest.fixture(scope="module")
def desk(tovra_bin, tmp_path_factory):
    sway = Sway()
    try:
        sway.msg("create_output")
        sway.msg("output", "HEADLESS-2", "mode", "1280x800", "position", "1280", "0", "scale", "2")
        probes = {}
        for name in ("HEADLESS-1", "HEADLESS-2"):
            sway.msg("focus", "output", name)
            probes[name] = Probe(sway, COLOURS[name], f"probe {name}")
        sway.msg("focus", "output", "HEADLESS-1")
        with runner_on(tovra_bin, tmp_path_factory.mktemp("wl"), sway) as shared:
            yield sway, shared, probes
    finally:
        sway.stop()


def find_screens(shared: SharedRunner) -> dict[str, dict]:
    """The two outputs' screen payloads, by output name."""
    found = {}
    for n in range(1, 200):
        answer = json.loads(shared.call("computer_action", {
            "action": "wait", "duration_ms": 0, "display_id": str(n)})[1])
        if answer["success"]:
            screen = answer["payload"]["screen"]
            found["HEADLESS-1" if screen["display_origin_x_px"] == 0 else "HEADLESS-2"] = screen
    assert set(found) == {"HEADLESS-1", "HEADLESS-2"}, found
    assert found["HEADLESS-1"]["display_id"].startswith("primary:"), found
    return found


@pytest.fixture(scope="module")
def screens(desk):
    return find_screens(desk[1])


def H1(screens) -> dict:
    return {"display_id": screens["HEADLESS-1"]["display_id"]}


def on(screens, name: str, **payload) -> dict:
    """`payload` aimed at output `name`."""
    return {**payload, "display_id": screens[name]["display_id"]}


# The first test drives input first: what a fresh virtual pointer and
# keyboard send first must arrive.
def test_first_click_and_key_after_start_are_delivered(desk):
    sway, shared, probes = desk
    p = probes["HEADLESS-1"]
    p.drain(0)
    act(shared, action="left_click", coordinate=[100, 200])
    presses = p.only("press", 1)
    assert presses and presses[0]["press"] == 1, presses
    assert (int(presses[0]["x"]), int(presses[0]["y"])) == (100, 200)
    act(shared, action="key", key="q")
    keys = p.only("key", 1)
    assert keys and keys[0]["char"] == "q", keys


def test_status_names_the_backend_permissions(desk):
    _, shared, _ = desk
    _, text = shared.call("computer_status", {})
    payload = json.loads(text)["payload"]
    assert payload == {"accessibility_permission": "granted", "platform": "linux",
                       "reason": None, "screen_capture_permission": "granted",
                       "supported": True}, payload


def test_outputs_at_scale_1_and_2_are_listed_and_captured_exactly(desk, screens):
    sway, shared, _ = desk
    s = screens
    one, two = s["HEADLESS-1"], s["HEADLESS-2"]
    def geometry(s):
        return tuple(s[k] for k in ("display_origin_x_px", "display_origin_y_px",
                                    "display_width_px", "display_height_px",
                                    "capture_width_px", "capture_height_px",
                                    "display_scale_factor"))
    assert geometry(one) == (0, 0, 1280, 800, 1280, 800, 1.0)
    assert geometry(two) == (1280, 0, 640, 400, 1280, 800, 2.0)
    for name, screen in s.items():
        # The pointer elsewhere: a compositor that draws it itself (as
        # headless outputs do) shows it in the copy.
        other = "HEADLESS-2" if name == "HEADLESS-1" else "HEADLESS-1"
        act(shared, **on(s, other, action="mouse_move", coordinate=[5, 5]))
        shot = act(shared, action="screenshot", display_id=screen["display_id"])
        image = decode_png(shot["screenshot"], f"wayland-{name}.png")
        assert image.size == (1280, 800), name
        colours = image.getcolors(4)
        assert colours is not None and len(colours) == 1, (name, colours)
        assert colours[0][1] == (*COLOURS[name], 255), (name, colours)


@pytest.mark.parametrize("name,point", [
    ("HEADLESS-1", (0, 0)), ("HEADLESS-1", (1279, 799)), ("HEADLESS-1", (640, 17)),
    ("HEADLESS-2", (0, 0)), ("HEADLESS-2", (1279, 799)), ("HEADLESS-2", (333, 555)),
])
def test_clicks_land_on_the_mapped_points(desk, screens, name, point):
    _, shared, probes = desk
    screen = screens[name]
    p = probes[name]
    p.drain(0)
    answer = act(shared, action="left_click", coordinate=list(point),
                 display_id=screen["display_id"])
    want = to_global(*point, 1280, 800, screen["display_width_px"], screen["display_height_px"])
    presses = p.only("press", 1)
    assert [(e["press"], int(e["x"]), int(e["y"])) for e in presses] == [(1, *want)], presses
    # The pointer is reported where it was put, in screenshot coordinates.
    back = answer["cursor_position"]
    assert to_global(*back, 1280, 800, screen["display_width_px"],
                     screen["display_height_px"]) == want


def test_buttons_multi_clicks_drag_and_the_pointer_after_a_move(desk, screens):
    _, shared, probes = desk
    p = probes["HEADLESS-1"]
    p.drain(0)
    act(shared, **H1(screens), action="right_click", coordinate=[50, 60])
    act(shared, **H1(screens), action="middle_click")
    assert [(e["press"], int(e["x"]), int(e["y"])) for e in p.only("press", 2)] == [
        (3, 50, 60), (2, 50, 60)]
    act(shared, **H1(screens), action="double_click", coordinate=[300, 300])
    assert {"multi": 2} in p.gather(lambda ev: {"multi": 2} in ev)
    act(shared, **H1(screens), action="triple_click", coordinate=[300, 300])
    assert {"multi": 3} in p.gather(lambda ev: {"multi": 3} in ev)
    answer = act(shared, **H1(screens), action="mouse_move", coordinate=[700, 500])
    assert answer["cursor_position"] == [700, 500]
    motions = [e for e in p.gather(lambda ev: any(
        "motion" in e and [int(v) for v in e["motion"]] == [700, 500] for e in ev)) if "motion" in e]
    assert motions and [int(v) for v in motions[-1]["motion"]] == [700, 500], motions
    assert act(shared, **H1(screens), action="cursor_position")["cursor_position"] == [700, 500]
    act(shared, **H1(screens), action="left_mouse_down", coordinate=[100, 100])
    act(shared, **H1(screens), action="left_mouse_up", coordinate=[120, 130])
    events = [e for e in p.gather(lambda ev: sum("press" in e or "release" in e for e in ev) >= 2)
              if "press" in e or "release" in e]
    assert [(e.get("press") or e.get("release"), int(e["x"]), int(e["y"])) for e in events] == [
        (1, 100, 100), (1, 120, 130)], events
    act(shared, **H1(screens), action="drag", coordinate=[200, 200], coordinate2=[440, 320])
    events = p.gather(lambda ev: sum("release" in e for e in ev) >= 1)
    held = [[int(v) for v in e["motion"]] for e in events if "motion" in e and e["button1"]]
    assert held[-1] == [440, 320] and len(held) >= 20, held
    ends = [e for e in events if "press" in e or "release" in e]
    assert [(int(e["x"]), int(e["y"])) for e in ends] == [(200, 200), (440, 320)]


def test_wheel_steps(desk, screens):
    _, shared, probes = desk
    p = probes["HEADLESS-1"]
    act(shared, **H1(screens), action="mouse_move", coordinate=[640, 400])
    p.drain()
    act(shared, **H1(screens), action="scroll", scroll_y=3)
    act(shared, **H1(screens), action="scroll", scroll_x=-2)
    act(shared, **H1(screens), action="scroll", scroll_y=-1)
    # One event per wheel step, each as a smooth delta (GTK's unit is a
    # tenth of the axis value).
    steps = [e["scroll"] for e in p.only("scroll", 6)]
    signs = [(int(dx > 0) - int(dx < 0), int(dy > 0) - int(dy < 0)) for dx, dy in steps]
    assert signs == [(0, 1)] * 3 + [(-1, 0)] * 2 + [(0, -1)], steps


@pytest.mark.parametrize("chord,want", [
    ("ctrl+shift+a", ("A", {"control", "shift"})),
    ("alt+x", ("x", {"alt"})),
    ("Return", ("Return", set())),
    ("f5", ("F5", set())),
    ("shift+1", ("exclam", {"shift"})),
    ("super+tab", ("Tab", {"super"})),
])
def test_key_chords_arrive_with_their_modifiers(desk, screens, chord, want):
    _, shared, probes = desk
    p = probes["HEADLESS-1"]
    act(shared, **H1(screens), action="left_click", coordinate=[10, 10])
    p.drain()
    act(shared, **H1(screens), action="key", key=chord)
    modifiers = ("Shift_L", "Control_L", "Alt_L", "Super_L", "Meta_L")
    keys = [e for e in p.gather(lambda ev: any(e.get("key", modifiers[0]) not in modifiers
                                               for e in ev))
            if "key" in e and e["key"] not in modifiers]
    assert keys, chord
    assert (keys[0]["key"], set(keys[0]["state"])) == want, keys


TEXTS = [
    "Hello, World! 0123 ~`!@#$%^&*()_+-=[]{}|;':\",<.>/?",
    "grüße, café, naïve — “quotes” ✓ 日本語 한국어 😀 ∑∫",
    "line one\nline two\ttabbed",
    # more characters than one keymap's spare keys hold
    "".join(chr(c) for c in range(0x4e00, 0x4e00 + 300)),
]


@pytest.mark.parametrize("text", TEXTS, ids=["ascii", "unicode", "controls", "chunks"])
def test_unicode_text_arrives_exactly(desk, screens, text):
    _, shared, probes = desk
    p = probes["HEADLESS-1"]
    act(shared, **H1(screens), action="left_click", coordinate=[10, 10])
    p.drain()
    act(shared, **H1(screens), action="type", text=text)

    def typed(events):
        got = []
        for e in events:
            if "key" not in e:
                continue
            if e["key"] == "Return":
                got.append("\n")
            elif e["key"] == "Tab":
                got.append("\t")
            elif e["char"]:
                got.append(e["char"])
        return "".join(got)

    got = typed(p.gather(lambda ev: len(typed(ev)) >= len(text)))
    assert got == text


def test_desktop_context_names_the_focused_window(desk, screens):
    sway, shared, probes = desk
    act(shared, **H1(screens), action="left_click", coordinate=[10, 10])
    sway.msg("focus", "output", "HEADLESS-1")
    context = act(shared, **H1(screens), action="wait", duration_ms=0)["desktop_context"]
    app = context["frontmost_app"]
    assert app["pid"] == probes["HEADLESS-1"].proc.pid, context
    assert app["name"].startswith("python"), context
    window = context["frontmost_window"]
    assert window["title"] == "probe HEADLESS-1", context
    assert window["bounds"] == {"x": 0, "y": 0, "width": 1280, "height": 800}, context
    assert context["capabilities"]["frontmost_app"] == "full"
    assert context["is_desktop_state"] is False


def test_without_sways_ipc_the_window_list_names_the_focused_window(desk, screens, tovra_bin,
                                                                     tmp_path):
    sway, _, probes = desk
    sway.msg("focus", "output", "HEADLESS-2")
    with runner_on(tovra_bin, tmp_path / "no-ipc", sway, without=("SWAYSOCK",)) as bare:
        context = act(bare, action="wait", duration_ms=0)["desktop_context"]
        # The list gives no process and no place: the window is given
        # without a place, and no application, which always comes with its
        # process.
        assert "frontmost_app" not in context, context
        assert context["frontmost_window"] == {"title": "probe HEADLESS-2", "role": "window"}
        assert context["capabilities"] == {"frontmost_app": "unsupported",
                                           "frontmost_window": "full",
                                           "focused_element": "unsupported"}, context
        assert context["collection_error"] == "failed to read frontmost application", context
        assert context["is_desktop_state"] is False
        # The focus moves: the list follows.
        sway.msg("focus", "output", "HEADLESS-1")
        context = act(bare, action="wait", duration_ms=0)["desktop_context"]
        assert context["frontmost_window"]["title"] == "probe HEADLESS-1", context
    sway.msg("focus", "output", "HEADLESS-1")


@pytest.mark.skipif(shutil.which("dbus-daemon") is None or not HAS_GTK,
                    reason="needs dbus-daemon and GTK 3 for Python (scripts/setup.sh installs them)")
def test_the_focused_element_with_and_without_sways_ipc(
        tovra_bin, tmp_path):
    sway = Sway()
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                           env={**sway.env, "XDG_RUNTIME_DIR": str(runtime)},
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                           start_new_session=True)
    try:
        bus_env = {"DBUS_SESSION_BUS_ADDRESS": bus.stdout.readline().strip(),
                   "XDG_RUNTIME_DIR": str(runtime)}
        window_env = {**sway.env, **bus_env, "GDK_BACKEND": "wayland"}

        def form() -> subprocess.Popen:
            p = subprocess.Popen([sys.executable, str(ACCESSIBLE_WINDOW), "form"], env=window_env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            sway.procs.append(p)
            assert p.stdout.readline().strip() == "ready"
            return p

        sway.msg("create_output")
        sway.msg("output", "HEADLESS-2", "mode", "1280x800", "position", "1280", "0")
        sway.msg("focus", "output", "HEADLESS-2")
        first = form()
        app_id = [n for n in walk(sway.msg("-t", "get_tree")) if n.get("focused")][0]["app_id"]
        with runner_on(tovra_bin, tmp_path / "ipc", sway, extra=bus_env) as ipc:
            # With sway's IPC: the window by its process, placed; the control
            # too, but not where: GTK publishes its window's own coordinates.
            context = act(ipc, action="wait", duration_ms=0)["desktop_context"]
            assert context["frontmost_app"]["pid"] == first.pid, context
            assert context["frontmost_window"]["bounds"] == {"x": 1280, "y": 0, "width": 1280,
                                                             "height": 800}, context
            assert context["focused_element"]["title"] == "Name field", context
            assert "bounds" not in context["focused_element"], context
        with runner_on(tovra_bin, tmp_path / "runner", sway, without=("SWAYSOCK",),
                       extra=bus_env) as bare:
            context = act(bare, action="wait", duration_ms=0)["desktop_context"]
            # The one window titled so on the bus is the activated one: its
            # focused control, and the process from it.
            assert context["frontmost_app"] == {"name": "python3", "bundle_id": app_id,
                                                "pid": first.pid}, context
            assert context["frontmost_window"] == {"title": "Form under test", "role": "window"}
            assert context["focused_element"] == {
                "role": "text", "title": "Name field", "editable": True, "enabled": True,
                "focused": True, "value_preview": "hello value"}, context
            assert context["capabilities"] == {"focused_element": "full", "frontmost_app": "full",
                                               "frontmost_window": "full"}
            # A second window of the same title: which one is in front cannot
            # be told from the bus, so neither control nor process is given.
            form()
            context = act(bare, action="wait", duration_ms=0)["desktop_context"]
            assert "focused_element" not in context, context
            assert "frontmost_app" not in context, context
            assert context["frontmost_window"] == {"title": "Form under test", "role": "window"}
    finally:
        sway.stop()
        os.killpg(bus.pid, 15)
        bus.wait(5)


def walk(node: dict):
    yield node
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        yield from walk(child)


def test_a_new_runner_finds_the_pointer_it_did_not_put(desk, screens, tovra_bin, tmp_path):
    sway, shared, probes = desk
    act(shared, **on(screens, "HEADLESS-2", action="mouse_move", coordinate=[400, 600]))
    with runner_on(tovra_bin, tmp_path / "second", sway) as second:
        answer = act(second, action="cursor_position")
        assert answer["screen"]["display_origin_x_px"] == 1280, answer
        # The same logical point (the screenshot is twice as fine).
        assert to_global(*answer["cursor_position"], 1280, 800, 640, 400) == to_global(
            400, 600, 1280, 800, 640, 400), answer


# --------------------------------------------------------------------------
# Turned outputs: HEADLESS-1, 1280x800 pixels turned a quarter (sway's
# "90": 800x1280 logical), and HEADLESS-2, 1280x800 at scale 2 turned and
# mirrored (sway's "flipped-90": 400x640 logical) to its right. Each shows
# a probe of four coloured quadrants; the compositor's buffers hold them
# turned, the screenshots must not.

QUADRANTS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)]  # wayland_window.py's
TURNED = {"HEADLESS-1": ("90", 1, (0, 0, 800, 1280)),
          "HEADLESS-2": ("flipped-90", 2, (800, 0, 400, 640))}


@pytest.fixture(scope="module")
def turned(tovra_bin, tmp_path_factory):
    sway = Sway()
    try:
        sway.msg("create_output")
        sway.msg("output", "HEADLESS-1", "transform", "90", "position", "0", "0")
        sway.msg("output", "HEADLESS-2", "mode", "1280x800", "scale", "2",
                 "transform", "flipped-90", "position", "800", "0")
        probes = {}
        for name in TURNED:
            sway.msg("focus", "output", name)
            probes[name] = Probe(sway, "quadrants", f"turned {name}")
        with runner_on(tovra_bin, tmp_path_factory.mktemp("turned"), sway) as shared:
            yield sway, shared, probes, find_screens(shared)
    finally:
        sway.stop()


def test_turned_outputs_are_listed_in_their_logical_orientation(turned):
    _, _, _, screens = turned
    for name, (_, scale, (x, y, w, h)) in TURNED.items():
        screen = screens[name]
        assert (screen["display_origin_x_px"], screen["display_origin_y_px"],
                screen["display_width_px"], screen["display_height_px"],
                screen["capture_width_px"], screen["capture_height_px"],
                screen["display_scale_factor"]) == (x, y, w, h, 800, 1280, float(scale)), screen


@pytest.mark.parametrize("name", TURNED)
def test_turned_outputs_are_captured_as_the_user_sees_them(turned, name):
    _, shared, _, screens = turned
    other = "HEADLESS-2" if name == "HEADLESS-1" else "HEADLESS-1"
    act(shared, action="mouse_move", coordinate=[5, 5], display_id=screens[other]["display_id"])
    shot = act(shared, action="screenshot", display_id=screens[name]["display_id"])
    image = decode_png(shot["screenshot"], f"wayland-turned-{name}.png")
    assert image.size == (800, 1280)
    # The quadrants' corners and the pixels either side of their borders.
    for x, y, quadrant in [(0, 0, 0), (399, 639, 0), (400, 0, 1), (799, 639, 1),
                           (0, 640, 2), (399, 1279, 2), (400, 640, 3), (799, 1279, 3),
                           (200, 320, 0), (600, 320, 1), (200, 960, 2), (600, 960, 3)]:
        assert image.getpixel((x, y)) == (*QUADRANTS[quadrant], 255), (name, x, y)


@pytest.mark.parametrize("name,point", [
    ("HEADLESS-1", (0, 0)), ("HEADLESS-1", (799, 1279)), ("HEADLESS-1", (600, 100)),
    ("HEADLESS-2", (0, 0)), ("HEADLESS-2", (799, 1279)), ("HEADLESS-2", (123, 1000)),
])
def test_clicks_on_turned_outputs_land_on_the_mapped_points(turned, name, point):
    _, shared, probes, screens = turned
    screen = screens[name]
    p = probes[name]
    p.drain(0)
    act(shared, action="left_click", coordinate=list(point), display_id=screen["display_id"])
    want = to_global(*point, 800, 1280, screen["display_width_px"], screen["display_height_px"])
    presses = p.only("press", 1)
    assert [(e["press"], int(e["x"]), int(e["y"])) for e in presses] == [(1, *want)], presses


def test_a_new_runner_finds_the_pointer_on_a_turned_output(turned, tovra_bin, tmp_path):
    sway, shared, _, screens = turned
    act(shared, action="mouse_move", coordinate=[300, 1100],
        display_id=screens["HEADLESS-2"]["display_id"])
    with runner_on(tovra_bin, tmp_path / "second", sway) as second:
        answer = act(second, action="cursor_position")
        assert answer["screen"]["display_origin_x_px"] == 800, answer
        assert to_global(*answer["cursor_position"], 800, 1280, 400, 640) == to_global(
            300, 1100, 800, 1280, 400, 640), answer


def test_every_transform_is_turned_back(turned):
    # Each of wl_output's eight transforms on HEADLESS-2 (sway names them
    # clockwise): the picture is upright and unmirrored every time.
    sway, shared, _, screens = turned
    display = {"display_id": screens["HEADLESS-2"]["display_id"]}
    act(shared, action="mouse_move", coordinate=[5, 5],
        display_id=screens["HEADLESS-1"]["display_id"])
    try:
        for transform in ("normal", "90", "180", "270", "flipped", "flipped-90", "flipped-180",
                          "flipped-270"):
            sway.msg("output", "HEADLESS-2", "transform", transform)
            quarter = transform.endswith("90") or transform.endswith("270")
            w, h = (800, 1280) if quarter else (1280, 800)
            deadline = time.monotonic() + 5
            while True:  # until the probe has drawn itself at its new size
                image = decode_png(act(shared, action="screenshot", **display)["screenshot"],
                                   f"wayland-transform-{transform}.png")
                points = [(1, 1, 0), (w - 2, 1, 1), (1, h - 2, 2), (w - 2, h - 2, 3),
                          (w // 2 - 1, h // 2 - 1, 0), (w // 2, h // 2, 3)]
                got = [image.getpixel((x, y)) for x, y, _ in points]
                want = [(*QUADRANTS[q], 255) for _, _, q in points]
                if (image.size == (w, h) and got == want) or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            assert image.size == (w, h), transform
            assert got == want, transform
    finally:
        sway.msg("output", "HEADLESS-2", "transform", "flipped-90")
