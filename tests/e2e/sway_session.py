"""A headless sway for the Wayland tests and benchmarks.

sway refuses to run as root: under root it runs as nobody (setpriv), in a
runtime directory of its own; clients as root reach its socket all the
same. WLR_RENDERER=pixman needs no GPU.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from harness import DESKTOP_VARS

SWAY_CONFIG = """\
default_border none
default_floating_border none
focus_follows_mouse no
mouse_warping none
output HEADLESS-1 mode 1280x800 position 0 0 scale 1
"""


class Sway:
    """A headless sway in a runtime directory of its own."""

    def __init__(self, config_text: str = SWAY_CONFIG):
        # wlroots makes its buffers with shm_open: without /dev/shm (a chroot
        # that lacks the mount) every capture is refused and sway then dies.
        if not os.access("/dev/shm", os.W_OK | os.X_OK):
            raise AssertionError("sway needs a writable /dev/shm (POSIX shared memory): "
                                 "mount a tmpfs there")
        self.dir = Path(tempfile.mkdtemp(prefix="tovra-sway-"))
        self.procs: list[subprocess.Popen] = []
        config = self.dir / "config"
        config.write_text(config_text)
        as_user = []
        if os.geteuid() == 0:
            shutil.chown(self.dir, "nobody", "nogroup")
            as_user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        os.chmod(self.dir, 0o755)
        config.chmod(0o644)
        self.log = open(self.dir / "sway.log", "wb")
        self._as_user = as_user
        self._start()

    def _start(self) -> None:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_RUNTIME_DIR": str(self.dir),
               "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman",
               "WLR_LIBINPUT_NO_DEVICES": "1", "LANG": "C.UTF-8"}
        self.sway = subprocess.Popen([*self._as_user, "sway", "-c", str(self.dir / "config")],
                                     env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=self.log, cwd=self.dir)
        self.procs.append(self.sway)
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

    def restart(self) -> None:
        """Ends sway and starts it again in the same directory: the same
        socket name, a new compositor (its clients are gone)."""
        self.sway.terminate()
        self.sway.wait(10)
        for p in self.dir.iterdir():
            if p.name.startswith("sway-ipc."):
                p.unlink()
        old = self.env["WAYLAND_DISPLAY"]
        self._start()
        assert self.env["WAYLAND_DISPLAY"] == old, (old, self.env["WAYLAND_DISPLAY"])

    def msg(self, *args: str) -> list:
        out = subprocess.run(["swaymsg", "-r", *args], env=self.env, capture_output=True,
                             text=True, timeout=10)
        assert out.returncode == 0, out.stdout + out.stderr
        return json.loads(out.stdout)

    def spawn(self, argv: list[str], **kw) -> subprocess.Popen:
        env = {**self.env, "GDK_BACKEND": "wayland", "NO_AT_BRIDGE": "1",
               "XDG_RUNTIME_DIR": str(self.dir)}
        p = subprocess.Popen(argv, env=env, **{"stdin": subprocess.DEVNULL,
                                               "stderr": subprocess.DEVNULL, **kw})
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
