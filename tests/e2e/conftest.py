import json
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from harness import (  # noqa: E402
    PING,
    compact,
    Conn,
    Runner,
    WsServer,
    clean_env,
)

REPO = Path(__file__).resolve().parents[2]
DEFAULT_DEADLINE = 60.0


class DeadlineExceeded(Exception):
    pass


def pytest_configure(config):
    config.addinivalue_line("markers", "deadline(seconds): wall-clock limit for one test (default 60)")


@pytest.fixture(autouse=True)
def deadline(request):
    """Every test is interrupted once its wall-clock limit passes."""
    marker = request.node.get_closest_marker("deadline")
    seconds = marker.args[0] if marker else DEFAULT_DEADLINE

    def expired(signum, frame):
        raise DeadlineExceeded(f"test exceeded its {seconds}s deadline")

    old = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    yield
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


@pytest.fixture(scope="session")
def tovra_bin():
    path = Path(os.environ.get("TOVRA_BIN") or REPO / "build" / "release" / "tovra")
    if not path.is_file() or not os.access(path, os.X_OK):
        pytest.fail(f"tovra binary not found at {path} (build it or set TOVRA_BIN)")
    return str(path)


@pytest.fixture
def home(tmp_path):
    d = tmp_path / "home"
    d.mkdir()
    return str(d)


@pytest.fixture
def work_dir(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return str(d.resolve())


@pytest.fixture
def cli(tovra_bin, home):
    """Runs tovra to completion: cli(*args) -> CompletedProcess (bytes)."""

    def run(*args, env=None, timeout=10):
        return subprocess.run(
            [tovra_bin, *args],
            env=clean_env(home, env),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout,
        )

    return run


@pytest.fixture
def server():
    s = WsServer().start()
    yield s
    s.stop()


@pytest.fixture
def start_runner(tovra_bin, home, work_dir):
    """Starts ``tovra connect``; every runner started is killed at teardown.

    The runner's stderr is never a terminal here, so it must carry no escape
    byte, whatever happened in the test.
    """
    runners: list[Runner] = []

    def start(url, token="test-token", work=None, env=None, extra_args=(), update_check=False):
        argv = [tovra_bin, "connect", *([] if update_check else ["--no-update-check"]), "--token", token,
                "--url", url, "--work-dir", work or work_dir, *extra_args]
        r = Runner(argv, clean_env(home, env))
        runners.append(r)
        return r

    yield start
    for r in runners:
        r.kill()
    for r in runners:
        assert b"\x1b" not in r.raw, f"escape byte on redirected stderr:\n{r.dump()}"


@dataclass
class Session:
    server: WsServer
    runner: Runner
    conn: Conn
    info: str


@pytest.fixture
def session(server, start_runner):
    """A runner that has connected, announced itself and sent its first ping."""
    runner = start_runner(server.url())
    conn = server.next_conn(timeout=10)
    info = conn.recv(timeout=5)
    assert conn.recv(timeout=5) == PING
    runner.wait_connected()
    return Session(server, runner, conn, info)


class SharedRunner:
    """One connected runner serving a whole module's requests.

    Starting a runner costs more than most request tests take, so a module
    whose tests only send requests shares one. Each request gets a fresh id
    and its answer is picked out by that id, so a frame left over from an
    earlier test never passes for the answer of a later one.
    """

    def __init__(self, server: WsServer, runner: Runner, conn: Conn, work: Path):
        self.server = server
        self.runner = runner
        self.conn = conn
        self.work = work
        self._next = 0
        self._early: dict[str, str] = {}

    def send_text(self, text: str) -> None:
        """Sends one request frame as it is."""
        if self.conn.closed.is_set() or self.conn.ws.closed:
            # An earlier test lost the connection (and failed for it); carry on
            # with the runner's next one so the rest of the module still runs.
            self.conn.wait_closed()
            self.conn = self.server.next_conn(timeout=15)
            self.conn.recv(timeout=5)  # info
            self._early.clear()
        self.conn.send(text)

    def send(self, type_: str, payload) -> str:
        self._next += 1
        rid = f"{type_}-{self._next}"
        self.send_text(compact({"id": rid, "type": type_, "payload": payload}))
        return rid

    def answer(self, rid: str, timeout: float = 10.0) -> str:
        """The raw text of the answer to request ``rid``."""
        if rid in self._early:
            return self._early.pop(rid)
        deadline = time.monotonic() + timeout
        while True:
            try:
                text = self.conn.recv(timeout=max(deadline - time.monotonic(), 0.01), skip_pings=True)
            except AssertionError as e:
                time.sleep(0.2)  # let the runner say why
                raise AssertionError(f"{e} (waiting for {rid}); runner stderr:\n{self.runner.dump()}") from None
            got = json.loads(text).get("id")
            if got == rid:
                return text
            self._early[got] = text

    def call(self, type_: str, payload, timeout: float = 10.0) -> tuple[str, str]:
        """Sends one request and waits for its answer: (id, raw answer text)."""
        rid = self.send(type_, payload)
        return rid, self.answer(rid, timeout)


@pytest.fixture(scope="module")
def shared(tovra_bin, tmp_path_factory):
    """A runner shared by the module, connected, with its own HOME and work dir."""
    base = tmp_path_factory.mktemp("shared")
    home = base / "home"
    work = base / "work"
    home.mkdir()
    work.mkdir()
    work = work.resolve()
    server = WsServer().start()
    argv = [tovra_bin, "connect", "--no-update-check", "--token", "test-token",
            "--url", server.url(), "--work-dir", str(work)]
    runner = Runner(argv, clean_env(str(home)))
    try:
        conn = server.next_conn(timeout=10)
        conn.recv(timeout=5)  # info
        runner.wait_connected()
        yield SharedRunner(server, runner, conn, work)
    finally:
        runner.kill()
        server.stop()
    assert b"\x1b" not in runner.raw, f"escape byte on redirected stderr:\n{runner.dump()}"
