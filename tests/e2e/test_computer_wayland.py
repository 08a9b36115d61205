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
import tempfile
import threading
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import SharedRunner
from harness import DESKTOP_VARS, Runner, WsServer
from test_computer_x11 import act, decode_png, to_global

HERE = Path(__file__).resolve().parent
PROBE = HERE / "wayland_window.py"
COLOURS = {"HEADLESS-1": (32, 64, 128), "HEADLESS-2": (200, 120, 40)}

pytestmark = pytest.mark.skipif(shutil.which("sway") is None,
                                reason="sway is not installed (scripts/setup.sh installs it)")

SWAY_CONFIG = """\
default_border none
default_floating_border none
focus_follows_mouse no
mouse_warping none
output HEADLESS-1 mode 1280x800 position 0 0 scale 1
"""


class Sway:
    """A headless sway in a runtime directory of its own."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="tovra-sway-"))
        self.procs: list[subprocess.Popen] = []
        config = self.dir / "config"
        config.write_text(SWAY_CONFIG)
        as_user = []
        if os.geteuid() == 0:
            shutil.chown(self.dir, "nobody", "nogroup")
            as_user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        os.chmod(self.dir, 0o755)
        config.chmod(0o644)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_RUNTIME_DIR": str(self.dir),
               "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman",
               "WLR_LIBINPUT_NO_DEVICES": "1", "LANG": "C.UTF-8"}
        self.log = open(self.dir / "sway.log", "wb")
        self.procs.append(subprocess.Popen([*as_user, "sway", "-c", str(config)], env=env,
                                           stdin=subprocess.DEVNULL, stdout=self.log,
                                           stderr=self.log, cwd=self.dir))
        deadline = time.time() + 20
        while time.time() < deadline:
            sockets = [p for p in self.dir.iterdir() if p.name.startswith("wayland-")
                       and not p.name.endswith(".lock")]
            ipc = [p for p in self.dir.iterdir() if p.name.startswith("sway-ipc.")]
            if sockets and ipc:
                break
            time.sleep(0.05)
        else:
            raise AssertionError("sway did not start: " + (self.dir / "sway.log").read_text())
        base = {k: v for k, v in os.environ.items() if k not in DESKTOP_VARS}
        self.env = {**base, "WAYLAND_DISPLAY": str(sockets[0]), "SWAYSOCK": str(ipc[0]),
                    "LANG": "C.UTF-8"}

    def msg(self, *args: str) -> list:
        out = subprocess.run(["swaymsg", "-r", *args], env=self.env, capture_output=True,
                             text=True, timeout=10)
        assert out.returncode == 0, out.stdout + out.stderr
        return json.loads(out.stdout)

    def spawn(self, argv: list[str], **kw) -> subprocess.Popen:
        env = {**self.env, "GDK_BACKEND": "wayland", "NO_AT_BRIDGE": "1",
               "XDG_RUNTIME_DIR": str(self.dir)}
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             **kw)
        self.procs.append(p)
        return p

    def stop(self) -> None:
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Probe:
    """A wayland_window.py process; its JSON lines arrive on a queue."""

    def __init__(self, sway: Sway, colour: tuple[int, int, int], title: str):
        hex_colour = "#%02x%02x%02x" % colour
        self.proc = sway.spawn([sys.executable, str(PROBE), hex_colour, title],
                               stdout=subprocess.PIPE, text=True)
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
            raise AssertionError(f"the probe reported nothing within {timeout}s") from None

    def drain(self, settle: float = 0.3) -> list:
        time.sleep(settle)
        out = []
        while not self.events.empty():
            out.append(self.events.get())
        return out

    def only(self, kind: str, settle: float = 0.3) -> list:
        return [e for e in self.drain(settle) if isinstance(e, dict) and kind in e]


@contextmanager
def runner_on(tovra_bin: str, base: Path, sway: Sway):
    base.mkdir(parents=True, exist_ok=True)
    (base / "home").mkdir(exist_ok=True)
    (base / "work").mkdir(exist_ok=True)
    server = WsServer().start()
    env = {k: v for k, v in sway.env.items()}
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


def displays(shared: SharedRunner) -> dict[str, dict]:
    """The two outputs' screen payloads, by output name (left one first)."""
    shot = act(shared, action="wait", duration_ms=0)
    first = shot["screen"]
    assert first["origin_x"] == 0
    return first


def screen_of(shared, display_id):
    return act(shared, action="wait", duration_ms=0, display_id=display_id)["screen"]


def ids(sway: Sway) -> dict[str, str]:
    return {}


# The first test drives input first: what a fresh virtual pointer and
# keyboard send first must arrive.
def test_first_click_and_key_after_start_are_delivered(desk):
    sway, shared, probes = desk
    p = probes["HEADLESS-1"]
    p.drain(0)
    act(shared, action="left_click", coordinate=[100, 200])
    presses = p.only("press")
    assert presses and presses[0]["press"] == 1, presses
    assert (int(presses[0]["x"]), int(presses[0]["y"])) == (100, 200)
    act(shared, action="key", key="q")
    keys = p.only("key")
    assert keys and keys[0]["char"] == "q", keys
