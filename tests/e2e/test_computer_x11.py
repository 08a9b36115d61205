"""Computer use through the real binary on private X servers (Xvfb); the
headless machine is in test_computer.py.

Three screens: a 2880x1800 one with a window manager (openbox) and a Tk
window that reports the keys and clicks it receives, for scaling, input
and desktop context; a 1280x800 one without a window manager, painted
with a known pattern, for exact screenshot pixels and, split with xrandr
into two monitors, for choosing a display; and one with a session bus,
its accessibility bus and GTK windows, for the focused element.
"""

from __future__ import annotations

import base64
import io
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import SharedRunner
from harness import DESKTOP_VARS, Runner, WsServer, error_answer, ok_answer

HERE = Path(__file__).resolve().parent
WINDOW = HERE / "desktop_window.py"
QUADRANTS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)]

pytestmark = pytest.mark.skipif(shutil.which("Xvfb") is None,
                                reason="Xvfb is not installed (scripts/setup.sh installs it)")


def local_env(display: str | None) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in DESKTOP_VARS}
    if display:
        env["DISPLAY"] = display
    return env


class Screen:
    """A private Xvfb on a free display number, with what runs on it."""

    def __init__(self, width: int, height: int, window_manager: bool,
                 more_screens: tuple[str, ...] = ()):
        self.procs: list[subprocess.Popen] = []
        r, w = os.pipe()
        screens = []
        for i, size in enumerate((f"{width}x{height}x24", *more_screens)):
            screens += ["-screen", str(i), size]
        self.procs.append(subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), *screens,
             "-nolisten", "tcp", "-noreset"], pass_fds=(w,), stderr=subprocess.DEVNULL))
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        assert number.strip(), "Xvfb did not start"
        self.display = ":" + number.decode().strip()
        self.env = local_env(self.display)
        if window_manager:
            self.spawn(["openbox"])
            time.sleep(0.5)

    def spawn(self, argv: list[str], **kw) -> subprocess.Popen:
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def run(self, *argv: str) -> str:
        return subprocess.run(argv, env=self.env, check=True, capture_output=True, text=True,
                              timeout=10).stdout

    def pointer(self) -> tuple[int, int]:
        out = self.run("xdotool", "getmouselocation", "--shell")
        values = dict(line.split("=") for line in out.split())
        return int(values["X"]), int(values["Y"])

    def stop(self) -> None:
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


class Window:
    """A desktop_window.py process; its JSON lines arrive on a queue."""

    def __init__(self, screen: Screen, *args: str):
        self.proc = screen.spawn([sys.executable, str(WINDOW), *args], stdout=subprocess.PIPE,
                                 text=True)
        self.events: queue.Queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.next(timeout=20) == "ready"

    def _read(self) -> None:
        for line in self.proc.stdout:
            self.events.put(json.loads(line))

    def next(self, timeout: float = 5.0):
        try:
            return self.events.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the window reported nothing within {timeout}s") from None

    def drain(self, settle: float = 0.3) -> list:
        time.sleep(settle)
        out = []
        while not self.events.empty():
            out.append(self.events.get())
        return out

    def close(self) -> None:
        self.proc.terminate()
        self.proc.wait(5)


@contextmanager
def connected_runner(tovra_bin: str, base: Path, display: str | None,
                     session: dict[str, str] | None = None):
    """A runner on `display`; `session` adds variables such as the session bus."""
    (base / "home").mkdir()
    (base / "work").mkdir()
    server = WsServer().start()
    env = {**local_env(display), "HOME": str(base / "home"), **(session or {})}
    argv = [tovra_bin, "connect", "--no-update-check", "--token", "test-token",
            "--url", server.url(), "--work-dir", str(base / "work")]
    runner = Runner(argv, env)
    try:
        conn = server.next_conn(timeout=10)
        info = json.loads(conn.recv(timeout=10))
        runner.wait_connected()
        yield SharedRunner(server, runner, conn, base / "work"), info
    finally:
        runner.kill()
        server.stop()


def require_computer_use(shared: SharedRunner) -> None:
    _, text = shared.call("computer_status", {})
    answer = json.loads(text)
    if not answer["success"] and "not available in this runner" in answer["payload"]["error"]:
        pytest.skip("computer use is not wired into this runner's dispatcher yet")


def act(shared: SharedRunner, timeout: float = 20.0, **payload) -> dict:
    rid, text = shared.call("computer_action", payload, timeout)
    answer = json.loads(text)
    assert answer["id"] == rid and answer["type"] == "computer_action_result", text[:300]
    assert answer["success"], text[:300]
    return answer["payload"]


def decode_png(shot: dict, save_as: str):
    from PIL import Image
    assert shot["media_type"] == "image/png"
    assert shot["data_url"] == "data:image/png;base64," + shot["base64"]
    png = base64.b64decode(shot["base64"], validate=True)
    Path(os.environ.get("TOVRA_SCREENSHOT_DIR", "/tmp"), save_as).write_bytes(png)
    return Image.open(io.BytesIO(png)).convert("RGBA")


def to_global(x: int, y: int, sw: int, sh: int, width: int, height: int) -> tuple[int, int]:
    """The mapping from screenshot to display pixels, rounding halves away from zero."""
    def axis(v, s, n):
        return 0 if s <= 1 or n <= 1 else min(max(int(v / (s - 1) * (n - 1) + 0.5), 0), n - 1)
    return axis(x, sw, width), axis(y, sh, height)


# --------------------------------------------------------------------------
# 2880x1800 with a window manager


@pytest.fixture(scope="module")
def big(tovra_bin, tmp_path_factory):
    screen = Screen(2880, 1800, window_manager=True)
    try:
        with connected_runner(tovra_bin, tmp_path_factory.mktemp("big"), screen.display) as (
                shared, info):
            require_computer_use(shared)
            window = Window(screen, "input")
            yield screen, shared, info, window
    finally:
        screen.stop()


def test_status_on_an_x_server(big):
    _, shared, info, _ = big
    status = {"accessibility_permission": "granted", "platform": "linux", "reason": None,
              "screen_capture_permission": "granted", "supported": True}
    assert info["payload"]["computer_status"] == status
    rid, text = shared.call("computer_status", {})
    assert text == ok_answer(rid, "computer_status", status)


def test_large_screen_is_scaled_to_the_size_limits(big):
    screen, shared, _, _ = big
    screen.run("xdotool", "mousemove", "1440", "900")
    result = act(shared, action="screenshot")
    assert result["screen"] == {
        "capture_height_px": 1800, "capture_width_px": 2880, "display_height_px": 1800,
        "display_id": result["screen"]["display_id"], "display_origin_x_px": 0,
        "display_origin_y_px": 0, "display_scale_factor": 1.0, "display_width_px": 2880}
    assert result["screen"]["display_id"].startswith("primary:")
    shot = result["screenshot"]
    assert (shot["scaled_width_px"], shot["scaled_height_px"]) == (1356, 848)
    assert abs(shot["scale_factor"] - 0.4709957) < 1e-6
    assert decode_png(shot, "tovra-e2e-2880x1800.png").size == (1356, 848)
    # the pointer at the display's centre, in screenshot pixels
    assert result["cursor_position"] == [678, 424]


@pytest.mark.parametrize("x, y", [(0, 0), (1355, 847), (678, 424), (1000, 17)])
def test_pointer_lands_where_the_mapping_says(big, x, y):
    screen, shared, _, _ = big
    result = act(shared, action="mouse_move", coordinate=[x, y])
    assert screen.pointer() == to_global(x, y, 1356, 848, 2880, 1800)
    assert result["cursor_position"] == [x, y]


def test_window_receives_clicks_keys_and_text(big):
    screen, shared, _, window = big
    # A point inside the window (200..1000 x 150..650 on the screen).
    x, y = 300, 150
    gx, gy = to_global(x, y, 1356, 848, 2880, 1800)
    window.drain(0)
    act(shared, action="left_click", coordinate=[x, y])
    act(shared, action="right_click")
    act(shared, action="double_click")
    clicks = [(e["button"], e["x"], e["y"]) for e in window.drain() if "button" in e]
    assert clicks == [(1, gx, gy), (3, gx, gy), (1, gx, gy), (1, gx, gy)]

    act(shared, action="scroll", scroll_y=2, scroll_x=-1)
    wheel = [(e["button"], e["state"] & 1) for e in window.drain() if "button" in e]
    # Left first (button 6, which Tk reports as button 4 with Shift), then
    # two lines down (button 5).
    assert wheel[0] in [(6, 0), (4, 1)]
    assert wheel[1:] == [(5, 0), (5, 0)]

    text = "Hello, wörld ✓ ж"
    act(shared, action="type", text=text)
    typed = "".join(e["char"] for e in window.drain() if "key" in e)
    assert typed == text

    act(shared, action="key", key="ctrl+shift+a")
    keys = [(e["key"], e["state"]) for e in window.drain() if "key" in e]
    assert keys[-1] == ("A", 0x5)  # A with Shift and Control held
    assert all(k in ("Control_L", "Shift_L", "A") for k, _ in keys)

    # a named key alone
    act(shared, action="key", key="f5")
    assert [e["key"] for e in window.drain() if "key" in e] == ["F5"]


def test_middle_and_triple_clicks_presses_drags_and_waits(big):
    _, shared, _, window = big
    x, y = 400, 200
    gx, gy = to_global(x, y, 1356, 848, 2880, 1800)
    ex, ey = to_global(600, 300, 1356, 848, 2880, 1800)
    act(shared, action="left_click", coordinate=[x, y])
    window.drain()

    act(shared, action="middle_click")
    act(shared, action="triple_click", coordinate=[x, y])
    presses = [(e["button"], e["x"], e["y"]) for e in window.drain() if "button" in e]
    assert presses == [(2, gx, gy)] + [(1, gx, gy)] * 3

    act(shared, action="left_mouse_down")
    events = window.drain()
    assert [e["button"] for e in events if "button" in e] == [1]
    assert not [e for e in events if "release" in e]  # still held
    act(shared, action="left_mouse_up", coordinate=[x + 10, y])
    releases = [(e["release"], e["x"]) for e in window.drain() if "release" in e]
    assert releases == [(1, to_global(x + 10, y, 1356, 848, 2880, 1800)[0])]

    act(shared, action="drag", coordinate=[x, y], coordinate2=[600, 300])
    events = window.drain()
    assert [(e["button"], e["x"], e["y"]) for e in events if "button" in e] == [(1, gx, gy)]
    assert [(e["release"], e["x"], e["y"]) for e in events if "release" in e] == [(1, ex, ey)]
    path = [tuple(e["drag"]) for e in events if "drag" in e]
    assert len(path) >= 10 and path[-1] == (ex, ey)
    assert all(gx <= px <= ex and gy <= py <= ey for px, py in path)  # a straight way there

    started = time.monotonic()
    result = act(shared, action="wait", duration_ms=300)
    assert time.monotonic() - started >= 0.3
    assert result["action"] == "wait" and "desktop_context" in result


def test_desktop_context_describes_the_active_window(big):
    _, shared, _, window = big
    act(shared, action="left_click", coordinate=[300, 150])
    context = act(shared, action="cursor_position")["desktop_context"]
    assert context["frontmost_app"]["pid"] == window.proc.pid
    assert context["frontmost_app"]["name"] == Path(f"/proc/{window.proc.pid}/comm").read_text().strip()
    assert context["frontmost_app"]["bundle_id"]  # WM_CLASS
    assert context["frontmost_window"]["title"] == "tovra input"
    bounds = context["frontmost_window"]["bounds"]
    assert (bounds["width"], bounds["height"]) == (800, 500)
    assert context["capabilities"] == {"focused_element": "unsupported", "frontmost_app": "full",
                                       "frontmost_window": "full"}
    assert context["is_desktop_state"] is False


# --------------------------------------------------------------------------
# 1280x800 without a window manager: exact pixels, two monitors


@pytest.fixture(scope="module")
def small(tovra_bin, tmp_path_factory):
    screen = Screen(1280, 800, window_manager=False)
    try:
        with connected_runner(tovra_bin, tmp_path_factory.mktemp("small"), screen.display) as (
                shared, _):
            require_computer_use(shared)
            Window(screen, "pattern", "1280", "800")
            yield screen, shared
    finally:
        screen.stop()


def quadrant(x: int, y: int, width: int, height: int) -> tuple[int, int, int, int]:
    return (*QUADRANTS[(x >= width // 2) + 2 * (y >= height // 2)], 255)


def test_screenshot_of_a_known_pattern_is_exact(small):
    _, shared = small
    result = act(shared, action="screenshot")
    shot = result["screenshot"]
    assert (shot["scaled_width_px"], shot["scaled_height_px"], shot["scale_factor"]) == (
        1280, 800, 1.0)
    image = decode_png(shot, "tovra-e2e-pattern.png")
    assert image.size == (1280, 800)
    pixels = image.load()
    wrong = [(x, y) for y in range(0, 800, 7) for x in range(0, 1280, 3)
             if pixels[x, y] != quadrant(x, y, 1280, 800)]
    assert not wrong, f"{len(wrong)} pixels differ, first at {wrong[0]}"


def test_second_monitor_by_pointer_and_by_id(small):
    screen, shared = small
    screen.run("xrandr", "--setmonitor", "right", "640/160x800/200+640+0", "none")
    screen.run("xrandr", "--setmonitor", "left", "640/160x800/200+0+0", "screen")
    try:
        screen.run("xdotool", "mousemove", "900", "100")
        on_right = act(shared, action="screenshot")
        right = on_right["screen"]
        assert (right["display_origin_x_px"], right["display_width_px"]) == (640, 640)
        assert right["display_id"].startswith("display:")
        assert on_right["cursor_position"] == [260, 100]
        image = decode_png(on_right["screenshot"], "tovra-e2e-right-monitor.png")
        assert image.size == (640, 800)
        assert image.getpixel((10, 10)) == (0, 255, 0, 255)
        assert image.getpixel((10, 790)) == (255, 255, 0, 255)

        screen.run("xdotool", "mousemove", "100", "100")
        number = right["display_id"].split(":")[1]
        # Small numbers by the monitors' names, not their atoms.
        assert int(number) <= 3, right
        for chosen in [right["display_id"], f" {number} "]:
            by_id = act(shared, action="cursor_position", display_id=chosen)
            assert by_id["screen"]["display_origin_x_px"] == 640
            assert "cursor_position" not in by_id  # the pointer is on the other monitor
        left = act(shared, action="cursor_position")["screen"]
        assert left["display_id"].startswith("primary:")
        assert left["display_origin_x_px"] == 0
        rid, text = shared.call("computer_action", {"action": "screenshot",
                                                    "display_id": f"primary:{number}"})
        assert text == error_answer(rid, "computer_action",
                                    f"display `primary:{number}` is not available")
    finally:
        screen.run("xrandr", "--delmonitor", "left")
        screen.run("xrandr", "--delmonitor", "right")


# --------------------------------------------------------------------------
# A session bus with its accessibility bus, and GTK windows on it

ACCESSIBLE_WINDOW = HERE / "accessible_window.py"
HAS_GTK = subprocess.run([sys.executable, "-c", "import gi; gi.require_version('Gtk', '3.0')"],
                         capture_output=True).returncode == 0


class SessionBus:
    """A private session bus for one screen; the accessibility bus is
    started on it on demand, as on a desktop. Everything it starts shares
    its process group, which stop() ends."""

    def __init__(self, screen: Screen, runtime_dir: Path):
        runtime_dir.chmod(0o700)
        env = {**screen.env, "XDG_RUNTIME_DIR": str(runtime_dir)}
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address"], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        address = self.proc.stdout.readline().strip()
        assert address, "dbus-daemon did not start"
        self.env = {"DBUS_SESSION_BUS_ADDRESS": address, "XDG_RUNTIME_DIR": str(runtime_dir)}

    def kill_accessibility_bus(self) -> None:
        subprocess.run(["pkill", "-g", str(self.proc.pid), "-f", "at-spi"], check=False)

    def stop(self) -> None:
        try:
            os.killpg(self.proc.pid, 15)
        except ProcessLookupError:
            pass
        self.proc.wait(5)


@pytest.fixture(scope="module")
def accessible(tovra_bin, tmp_path_factory):
    if shutil.which("dbus-daemon") is None or not HAS_GTK:
        pytest.skip("needs dbus-daemon and GTK 3 for Python (scripts/setup.sh installs them)")
    base = tmp_path_factory.mktemp("accessible")
    (base / "run").mkdir()
    screen = Screen(1280, 800, window_manager=True)
    bus = SessionBus(screen, base / "run")
    screen.env.update(bus.env)
    try:
        with connected_runner(tovra_bin, base, screen.display, bus.env) as (shared, _):
            require_computer_use(shared)
            yield screen, bus, shared
    finally:
        bus.stop()
        screen.stop()


@contextmanager
def gtk_window(screen: Screen, kind: str):
    proc = screen.spawn([sys.executable, str(ACCESSIBLE_WINDOW), kind], stdout=subprocess.PIPE,
                        text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        yield proc
    finally:
        proc.send_signal(signal.SIGCONT)  # in case a test stopped it
        proc.terminate()
        proc.wait(5)


def focused(shared: SharedRunner, key: str | None = None) -> dict:
    if key:
        act(shared, action="key", key=key)
    return act(shared, action="cursor_position")["desktop_context"]


def inside(inner: dict, outer: dict) -> bool:
    return (outer["x"] <= inner["x"] and outer["y"] <= inner["y"]
            and inner["x"] + inner["width"] <= outer["x"] + outer["width"]
            and inner["y"] + inner["height"] <= outer["y"] + outer["height"])


def test_focused_element_follows_the_keyboard_focus(accessible):
    screen, _, shared = accessible
    with gtk_window(screen, "form") as form:
        context = focused(shared)
        assert context["frontmost_app"]["pid"] == form.pid
        assert context["frontmost_window"]["title"] == "Form under test"
        assert context["capabilities"] == {"focused_element": "full", "frontmost_app": "full",
                                           "frontmost_window": "full"}
        assert "collection_error" not in context
        element = context["focused_element"]
        bounds = element.pop("bounds")
        assert element == {"role": "text", "title": "Name field", "editable": True,
                           "enabled": True, "focused": True, "value_preview": "hello value"}
        assert bounds["width"] > 0 and bounds["height"] > 0
        assert inside(bounds, context["frontmost_window"]["bounds"])

        # the password field: its text is never read
        element = focused(shared, "tab")["focused_element"]
        assert element["role"] == "password text"
        assert "value_preview" not in element

        # The role as AT-SPI names it: "push button" until 2.50, "button"
        # since (Debian 13).
        element = focused(shared, "tab")["focused_element"]
        assert element["role"] in ("push button", "button"), element
        assert (element["title"], element["editable"]) == ("Press me", False)
        assert "value_preview" not in element


def test_desktop_state_on_a_desktop_window(accessible):
    screen, _, shared = accessible
    with gtk_window(screen, "desktop") as desktop:
        act(shared, action="left_click", coordinate=[40, 8])  # the first row of the list
        context = focused(shared)
        assert context["frontmost_app"]["pid"] == desktop.pid
        assert context["is_desktop_state"] is True, context
        act(shared, action="left_click", coordinate=[40, 64])  # the entry below the list
        context = focused(shared)
        assert context["focused_element"]["role"] == "text"
        assert context["focused_element"]["editable"] is True
        assert context["is_desktop_state"] is False


def test_an_application_that_stops_answering_is_given_up(accessible):
    screen, _, shared = accessible
    with gtk_window(screen, "form") as form:
        assert focused(shared)["capabilities"]["focused_element"] == "full"
        form.send_signal(signal.SIGSTOP)
        # Each call to it fails after a short timeout, not libatspi's 15 s
        # for a new application; the window manager still knows the window.
        context = act(shared, timeout=6, action="cursor_position")["desktop_context"]
        assert "focused_element" not in context
        assert context["frontmost_window"]["title"] == "Form under test"


def test_losing_the_accessibility_bus_leaves_the_runner_working(accessible):
    screen, bus, shared = accessible
    with gtk_window(screen, "form"):
        assert focused(shared)["capabilities"]["focused_element"] == "full"
        bus.kill_accessibility_bus()
        time.sleep(0.5)
        context = focused(shared)
        assert context["capabilities"]["focused_element"] == "unsupported"
        assert context["frontmost_window"]["title"] == "Form under test"
        assert act(shared, action="screenshot")["screenshot"]["scaled_width_px"] == 1280


# --------------------------------------------------------------------------
# Text beyond the keyboard layout, more characters than the server has spare
# keys, into a GTK text view and into xterm

IDEOGRAPHS = "".join(chr(0x4E00 + 7 * i) for i in range(1000))  # 1,000 distinct
HANGUL = "".join(chr(0xAC00 + 3 * i) for i in range(150))

# Copies what the terminal sends, byte for byte, to the file named; the
# file appears once the terminal is raw.
RAW_COPY = """
import os, sys, tty
tty.setraw(0)
out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
while data := os.read(0, 65536):
    os.write(out, data)
"""


def wait_active(screen: Screen, pid: int) -> None:
    """Until the window manager has made a window of `pid` the active one."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        active = subprocess.run(["xdotool", "getactivewindow", "getwindowpid"], env=screen.env,
                                capture_output=True, text=True).stdout.strip()
        if active == str(pid):
            return
        time.sleep(0.1)
    raise AssertionError(f"no window of {pid} became active")


@pytest.fixture(params=["gtk", "xterm"])
def text_sink(request, accessible, tmp_path):
    """A focused window that types land in, and a reader of what arrived."""
    screen, _, shared = accessible
    if request.param == "gtk":
        with gtk_window(screen, "editor") as editor:
            wait_active(screen, editor.pid)
            def gtk_text() -> str:
                editor.send_signal(signal.SIGUSR1)
                return json.loads(editor.stdout.readline())
            yield shared, gtk_text
        return
    if shutil.which("xterm") is None:
        pytest.skip("xterm is not installed (scripts/setup.sh installs it)")
    out = tmp_path / "typed"
    term = subprocess.Popen(["xterm", "-u8", "-geometry", "80x24+0+0", "-e", sys.executable, "-c",
                             RAW_COPY, str(out)], env={**screen.env, "LANG": "C.UTF-8"},
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while not out.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert out.exists(), "xterm did not start"
        wait_active(screen, term.pid)
        yield shared, lambda: out.read_bytes().decode()
    finally:
        term.terminate()
        term.wait(5)


# Each row's texts are typed by one action each, one after the other or all
# at once; several at once may interleave, but each arrives in its order.
TYPED = {
    "1000 distinct ideographs": ([IDEOGRAPHS], False),
    "two actions back to back": (["абвгдежзийклмнопрсту", "αβγδεζηθικλμνξοπρστυ"], False),
    "two actions at once": ([IDEOGRAPHS[:150], HANGUL], True),
}


@pytest.mark.parametrize("texts, at_once", TYPED.values(), ids=TYPED.keys())
def test_text_beyond_the_layout_arrives_exactly(text_sink, texts, at_once):
    shared, arrived = text_sink
    act(shared, action="left_click", coordinate=[200, 150])  # focus the window
    if at_once:
        ids = [shared.send("computer_action", {"action": "type", "text": t}) for t in texts]
        for rid in ids:
            answer = json.loads(shared.answer(rid, timeout=60))
            assert answer["success"], answer
    else:
        for text in texts:
            act(shared, timeout=60, action="type", text=text)
    deadline = time.monotonic() + 20
    while len(got := arrived()) < sum(map(len, texts)) and time.monotonic() < deadline:
        time.sleep(0.3)
    if at_once:
        assert sorted(got) == sorted("".join(texts))
        assert [c for c in got if c in texts[0]] == list(texts[0])
        assert [c for c in got if c in texts[1]] == list(texts[1])
    else:
        assert got == "".join(texts)


# --------------------------------------------------------------------------
# A server that goes wrong: many actions at once, a lost server, a stopped
# one, a second screen


def failed(shared: SharedRunner, timeout: float = 20.0, **payload) -> str:
    _, text = shared.call("computer_action", payload, timeout)
    answer = json.loads(text)
    assert not answer["success"], text[:300]
    return answer["payload"]["error"]


@pytest.fixture
def own_screen(tovra_bin, tmp_path):
    """A fresh 1280x800 screen with a window manager and its own runner."""
    screen = Screen(1280, 800, window_manager=True)
    try:
        with connected_runner(tovra_bin, tmp_path, screen.display) as (shared, info):
            require_computer_use(shared)
            yield screen, shared, info
    finally:
        for p in screen.procs:
            try:
                p.send_signal(signal.SIGCONT)
            except ProcessLookupError:
                pass
        screen.stop()


def test_bursts_of_concurrent_actions_each_get_their_answer(own_screen):
    _, shared, _ = own_screen
    mixed = [{"action": "cursor_position"}, {"action": "screenshot"},
             {"action": "mouse_move", "coordinate": [10, 10]}, {"action": "key", "key": "shift"},
             {"action": "type", "text": "ab"}, {"action": "scroll", "scroll_y": 1},
             {"action": "cursor_position"}, {"action": "left_click"},
             {"action": "drag", "coordinate": [5, 5], "coordinate2": [40, 40]}]
    for _ in range(3):
        ids = [shared.send("computer_action", {"action": "wait", "duration_ms": 1500})]
        ids += [shared.send("computer_action", p) for p in mixed]
        for rid in ids:
            answer = json.loads(shared.answer(rid, timeout=30))
            assert answer["success"], answer
    assert shared.runner.proc.poll() is None


@pytest.mark.parametrize("payload", [
    {"action": "type", "text": "x" * 60_000},
    {"action": "scroll", "scroll_y": 10_000},
    {"action": "drag", "coordinate": [0, 0], "coordinate2": [1000, 700]},
], ids=["type", "scroll", "drag"])
def test_a_lost_server_fails_the_action_and_the_runner_lives_on(own_screen, payload):
    screen, shared, _ = own_screen
    rid = shared.send("computer_action", payload)
    time.sleep(0.1 if payload["action"] == "drag" else 0.3)
    screen.procs[0].kill()  # Xvfb
    answer = json.loads(shared.answer(rid, timeout=30))
    assert not answer["success"], answer
    assert "lost the connection to the X server" in answer["payload"]["error"], answer
    # The runner serves on, computer use included (now refused).
    assert shared.runner.proc.poll() is None
    _, text = shared.call("exec", {"command": "echo alive", "timeout": 5})
    assert json.loads(text)["payload"]["stdout"] == "alive\n"
    assert failed(shared, action="cursor_position")


def test_status_asks_the_server_afresh_right_after_it_went_away(own_screen):
    screen, shared, _ = own_screen
    act(shared, action="cursor_position")  # a supported status is kept for the gate
    screen.procs[0].kill()  # Xvfb
    screen.procs[0].wait(5)
    _, text = shared.call("computer_status", {})
    payload = json.loads(text)["payload"]
    assert payload["supported"] is False and payload["reason"], payload


def test_a_stopped_server_holds_neither_the_connection_nor_other_requests(tovra_bin, tmp_path):
    screen = Screen(1280, 800, window_manager=False)
    xvfb = screen.procs[0]
    try:
        xvfb.send_signal(signal.SIGSTOP)
        started = time.monotonic()
        with connected_runner(tovra_bin, tmp_path, screen.display) as (shared, info):
            assert time.monotonic() - started < 6
            status = info["payload"]["computer_status"]
            assert status["supported"] is False
            assert "did not answer within" in status["reason"], status

            began = time.monotonic()
            _, text = shared.call("exec", {"command": "echo hi", "timeout": 5})
            assert json.loads(text)["payload"]["stdout"] == "hi\n"
            (tmp_path / "work" / "f.txt").write_text("x")
            _, text = shared.call("read_file", {"path": "f.txt"})
            assert json.loads(text)["success"]
            assert time.monotonic() - began < 1.5

            began = time.monotonic()
            error = failed(shared, action="cursor_position")
            assert "did not answer within" in error, error
            assert time.monotonic() - began < 6

            xvfb.send_signal(signal.SIGCONT)
            deadline = time.monotonic() + 15
            while True:
                rid, text = shared.call("computer_action", {"action": "cursor_position"}, 20)
                if json.loads(text)["success"] or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            assert json.loads(text)["success"], text
    finally:
        xvfb.send_signal(signal.SIGCONT)
        screen.stop()


def test_a_pointer_on_another_screen_stops_nothing(tovra_bin, tmp_path):
    # The runner serves the server's default screen; the pointer may be on
    # another one without failing the actions, and a move brings it back.
    screen = Screen(1280, 800, window_manager=False, more_screens=("800x600x24",))
    try:
        with connected_runner(tovra_bin, tmp_path, screen.display) as (shared, info):
            require_computer_use(shared)
            assert info["payload"]["computer_status"]["supported"] is True
            screen.run("xdotool", "mousemove", "--screen", "1", "10", "10")
            assert "screen:1" in screen.run("xdotool", "getmouselocation")

            shot = act(shared, action="screenshot")
            assert shot["screenshot"]["scaled_width_px"] == 1280
            assert "cursor_position" not in shot
            typed = act(shared, action="key", key="shift")
            assert "cursor_position" not in typed

            moved = act(shared, action="mouse_move", coordinate=[100, 50])
            assert moved["cursor_position"] == [100, 50]
            assert "screen:0" in screen.run("xdotool", "getmouselocation")
            assert screen.pointer() == (100, 50)
    finally:
        screen.stop()
