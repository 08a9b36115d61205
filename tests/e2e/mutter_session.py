"""A headless GNOME desktop for the portal tests: a session bus of its own,
PipeWire with WirePlumber, mutter with one virtual monitor, and the
test-only portal (portal_standin.py) that stands in for the desktop's
consent dialog.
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
from pathlib import Path

from harness import DESKTOP_VARS
from sway_session import Sway

HERE = Path(__file__).resolve().parent
NEEDED = ("mutter", "pipewire", "wireplumber", "dbus-daemon")


def missing() -> list[str]:
    return [p for p in NEEDED if shutil.which(p) is None]


class Mutter(Sway):
    """mutter --headless with a 1280x720 monitor, on a private session bus.
    Clients are spawned and everything is stopped as with sway."""

    def __init__(self, answer: str | None = "grant", size: str = "1280x720"):
        self.dir = Path(tempfile.mkdtemp(prefix="tovra-mutter-"))
        os.chmod(self.dir, 0o700)
        self.procs: list[subprocess.Popen] = []
        self.log = open(self.dir / "desktop.log", "wb")
        base = {k: v for k, v in os.environ.items() if k not in DESKTOP_VARS}
        base.update({"XDG_RUNTIME_DIR": str(self.dir), "LANG": "C.UTF-8",
                     "XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_TYPE": "wayland"})
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                f"--address=unix:path={self.dir}/bus"],
                               stdout=subprocess.PIPE, stderr=self.log, env=base, text=True)
        self.procs.append(bus)
        address = bus.stdout.readline().strip()
        assert address, "dbus-daemon did not start"
        base["DBUS_SESSION_BUS_ADDRESS"] = address
        self.env = base
        self._start(["pipewire"])
        self._wait_for(lambda: (self.dir / "pipewire-0").exists(), "pipewire")
        self._start(["wireplumber"])
        self._start(["mutter", "--headless", "--virtual-monitor", size, "--wayland", "--no-x11",
                     "--wayland-display=wayland-tovra"])
        self._wait_for(lambda: (self.dir / "wayland-tovra").exists(), "mutter")
        self.env["WAYLAND_DISPLAY"] = "wayland-tovra"
        self._wait_for(self._mutter_on_bus, "mutter's remote desktop")
        self.portal_events: queue.Queue = queue.Queue()
        if answer is None:  # no portal at all
            return
        self.portal = self._start([sys.executable, str(HERE / "portal_standin.py"), answer],
                                  stdout=subprocess.PIPE)
        threading.Thread(target=self._read_portal, daemon=True).start()
        assert self.portal_events.get(timeout=20) == "ready"

    def _start(self, argv, **kw) -> subprocess.Popen:
        kw.setdefault("stdout", self.log)
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stderr=self.log,
                             cwd=self.dir, **kw)
        self.procs.append(p)
        return p

    def _wait_for(self, ready, what: str, timeout: float = 30) -> None:
        deadline = time.time() + timeout
        while time.time() < deadline:
            if ready():
                return
            time.sleep(0.05)
        self.log.flush()
        raise AssertionError(f"{what} did not start: " + (self.dir / "desktop.log").read_text())

    def _mutter_on_bus(self) -> bool:
        out = subprocess.run(["busctl", "--user", "status", "org.gnome.Mutter.RemoteDesktop"],
                             env=self.env, capture_output=True, timeout=5)
        return out.returncode == 0

    def _read_portal(self) -> None:
        for line in self.portal.stdout:
            self.portal_events.put(json.loads(line))
