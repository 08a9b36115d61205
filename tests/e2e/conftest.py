import os
import signal
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from harness import (  # noqa: E402
    PING,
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
