"""The connection keeps listening whatever runs, and what runs keeps its order."""

import asyncio
import base64
import json
import os
import signal
import time
from pathlib import Path

import pytest

from harness import LOST, OP_TEXT, PING, PONG, compact, ws_frame

FAST_PINGS = {"TOVRA_TEST_PING_INTERVAL_MS": "300"}


@pytest.fixture
def connected(server, start_runner, work_dir):
    def connect(env=None):
        runner = start_runner(server.url(), env=env)
        conn = server.next_conn(timeout=10)
        conn.recv(timeout=5)  # info
        runner.wait_connected()
        return runner, conn, Path(work_dir)

    return connect


def request(rid, type_, payload):
    return compact({"id": rid, "type": type_, "payload": payload})


def answers(conn, count, timeout=30.0):
    """The next `count` answers by id, keepalives skipped."""
    got = {}
    deadline = time.monotonic() + timeout
    while len(got) < count:
        msg = conn.recv(timeout=max(deadline - time.monotonic(), 0.1))
        if msg in (PING, PONG):
            continue
        m = json.loads(msg)
        if "id" in m:
            got[m["id"]] = m
    return got


def ping_frame_round_trip(conn, timeout=5.0):
    async def ping():
        start = time.monotonic()
        waiter = await conn.ws.ping()
        await asyncio.wait_for(waiter, timeout)
        return time.monotonic() - start

    return conn.server.call(ping(), timeout=timeout + 1)


@pytest.mark.deadline(120)
def test_waiting_commands_never_stop_the_loop(connected):
    runner, conn, work = connected()
    count = 150  # more than any count of requests the loop once allowed
    # Each records its sleeper's pid, so that the test ends what it started.
    frames = b"".join(
        ws_frame(OP_TEXT, request(f"s{i}", "exec", {
            "command": f"sleep 60 & echo $! > sleeper{i}.pid; wait", "timeout": 90}).encode())
        for i in range(count))
    try:
        conn.send_raw(frames)
        deadline = time.monotonic() + 20
        while len(list(work.glob("sleeper*.pid"))) < count and time.monotonic() < deadline:
            time.sleep(0.1)
        assert len(list(work.glob("sleeper*.pid"))) == count

        start = time.monotonic()
        conn.send(PING)
        assert conn.recv(timeout=5, skip_pings=True) == PONG
        assert time.monotonic() - start < 1.0
        assert ping_frame_round_trip(conn) < 1.0
        start = time.monotonic()
        conn.send(request("l", "list_files", {"path": "."}))
        got = answers(conn, 1, timeout=5)
        assert got["l"]["success"], got
        assert time.monotonic() - start < 1.0
    finally:
        for f in work.glob("sleeper*.pid"):
            try:
                os.kill(int(f.read_text().strip() or 0), signal.SIGKILL)
            except (ValueError, ProcessLookupError):
                pass
    # The commands answer once their sleepers are gone.
    got = answers(conn, count, timeout=30)
    assert set(got) == {f"s{i}" for i in range(count)}


@pytest.mark.deadline(120)
def test_a_large_input_and_the_key_after_it_arrive_in_order(connected):
    runner, conn, work = connected()
    conn.send(request("c", "pty_create", {
        "session_id": "paste", "command": "sh", "args": ["-c", "stty raw -echo; cat > pasted.txt"]}))
    assert answers(conn, 1)["c"]["success"]
    time.sleep(0.5)  # stty has run
    paste = b"p" * (1 << 20)
    for round_ in range(3):
        # Back to back, in one write: the large one first, then one key.
        conn.send_raw(
            ws_frame(OP_TEXT, request(f"big{round_}", "pty_input", {
                "session_id": "paste", "data": base64.b64encode(paste).decode()}).encode())
            + ws_frame(OP_TEXT, request(f"key{round_}", "pty_input", {
                "session_id": "paste", "data": base64.b64encode(b"K").decode()}).encode()))
        got = answers(conn, 2, timeout=30)
        assert all(m["success"] for m in got.values()), got
    deadline = time.monotonic() + 20
    expected = (paste + b"K") * 3
    target = work / "pasted.txt"
    while time.monotonic() < deadline and (not target.exists() or target.stat().st_size < len(expected)):
        time.sleep(0.1)
    assert target.read_bytes() == expected


@pytest.mark.deadline(60)
def test_a_server_frozen_while_a_terminal_streams_is_given_up(connected):
    runner, conn, work = connected(env={"TOVRA_TEST_PING_INTERVAL_MS": "2000"})
    conn.send(request("y", "pty_create", {"session_id": "flood", "command": "yes"}))
    # Just after a ping has been answered, the server stops reading and
    # answering, while the terminal's output fills the socket: the next
    # ping cannot even be written.
    while conn.recv(timeout=10) != PING:
        pass
    time.sleep(0.5)
    conn.stop_reading()
    frozen = time.monotonic()
    i, lost = runner.wait_line(lambda t: t.startswith(LOST), timeout=20)
    assert runner.texts()[i] == LOST + "read error: no answer from the server for 4s"
    # due at the next tick, 2 s on at most, and given up 4 s after that
    assert lost.at - frozen < 7.5, lost.at - frozen


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state != "Z"


@pytest.mark.deadline(60)
@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT])
def test_a_stopped_runner_leaves_no_program_behind(connected, stop):
    runner, conn, work = connected()
    # A command and a terminal, each with a descendant that ignores SIGHUP
    # and SIGTERM; each records its pids.
    stubborn = "trap '' HUP TERM; sleep 300 & echo $$ $! > {}; wait"
    conn.send(request("e", "exec", {"command": stubborn.format("cmd.pids"), "timeout": 600}))
    conn.send(request("t", "pty_create", {"session_id": "t", "command": "sh",
                                          "args": ["-c", stubborn.format("term.pids")]}))
    deadline = time.monotonic() + 10
    files = [work / "cmd.pids", work / "term.pids"]
    while time.monotonic() < deadline and not all(f.exists() and f.read_text().strip() for f in files):
        time.sleep(0.1)
    pids = [int(p) for f in files for p in f.read_text().split()]
    assert len(pids) == 4 and all(alive(p) for p in pids)
    try:
        os.kill(runner.proc.pid, stop)
        assert runner.wait_exit(timeout=10) == 0
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and any(alive(p) for p in pids):
            time.sleep(0.05)
        assert not [p for p in pids if alive(p)]
    finally:
        for p in pids:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
