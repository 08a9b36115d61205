"""Memory goes back to the system after big work, and a big answer is built without a heavy intermediate form."""

import base64
import json
import os
import time
from pathlib import Path

import pytest

from harness import OP_TEXT, PING, compact, sanitized, ws_frame

MiB = 1 << 20
SETTLE = 3.0  # seconds from the end of the work to the "after" figure
ROOM = 4 * MiB  # how far above idle the runner may stay


@pytest.fixture
def runner_session(server, start_runner, tovra_bin, work_dir):
    if sanitized(tovra_bin):
        pytest.skip("memory figures of a sanitizer build")
    runner = start_runner(server.url())
    conn = server.next_conn(timeout=10)
    conn.recv(timeout=5)  # info
    assert conn.recv(timeout=5) == PING
    runner.wait_connected()
    time.sleep(0.5)
    return runner, conn, Path(work_dir)


def status(pid: int, name: str) -> int:
    """A /proc/<pid>/status figure, in bytes."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(name)


def settle_peak(pid: int) -> int:
    """The peak once the runner has done all it will do while nobody reads (no growth for 3 s)."""
    last, still = -1, 0
    while still < 3:
        time.sleep(1)
        now = status(pid, "VmHWM")
        still = still + 1 if now == last else 0
        last = now
    return status(pid, "VmHWM")


def reset_peak(pid: int) -> None:
    """Starts the peak afresh. The runner is not dumpable, so only root may: for
    anyone else the peak counts from the runner's start, which for the fresh runner
    of each test is its idle size (the figure can only come out higher)."""
    try:
        Path(f"/proc/{pid}/clear_refs").write_text("5")
    except PermissionError:
        pass


@pytest.mark.deadline(90)
def test_memory_comes_back_after_64_mib_messages(runner_session):
    runner, conn, _ = runner_session
    pid = runner.proc.pid
    idle = status(pid, "VmRSS")
    # An unknown type with a 64 MiB payload, twice: the second lands where the first left the heap.
    message = '{"id":"big","type":"nope","payload":"' + "A" * (64 * MiB - 4096) + '"}'
    for _ in range(2):
        conn.send_fragments([message[i:i + 16 * MiB] for i in range(0, len(message), 16 * MiB)])
        answer = json.loads(conn.recv(timeout=30, skip_pings=True))
        assert answer["payload"] == {"error": "unknown request type: nope"}
    time.sleep(SETTLE)
    after = status(pid, "VmRSS")
    assert after - idle <= ROOM, f"idle {idle / MiB:.1f} MiB, after {after / MiB:.1f} MiB"


@pytest.mark.deadline(120)
def test_a_big_listing_costs_about_its_text_and_is_given_back(runner_session):
    runner, conn, work = runner_session
    pid = runner.proc.pid
    listing = work / "many"
    listing.mkdir()
    for i in range(50_000):
        os.close(os.open(listing / f"entry-{i:06d}-padding-for-length.txt", os.O_CREAT | os.O_WRONLY, 0o644))
    idle = status(pid, "VmRSS")
    reset_peak(pid)
    conn.send({"id": "l", "type": "list_files", "payload": {"path": "many"}})
    text = conn.recv(timeout=60, skip_pings=True)
    peak = status(pid, "VmHWM")
    assert len(json.loads(text)["payload"]["files"]) == 50_000
    assert peak - idle <= 3 * len(text), f"peak {(peak - idle) / MiB:.1f} MiB above idle for an answer of {len(text) / MiB:.1f} MiB"
    time.sleep(SETTLE)
    after = status(pid, "VmRSS")
    assert after - idle <= ROOM, f"idle {idle / MiB:.1f} MiB, after {after / MiB:.1f} MiB"


@pytest.mark.deadline(180)
def test_a_server_that_stops_reading_cannot_grow_the_runner(runner_session):
    """Answers pile up only to a bound: then the runner stops taking requests, and none is lost."""
    runner, conn, work = runner_session
    pid = runner.proc.pid
    data = os.urandom(MiB)
    (work / "one.bin").write_bytes(data)
    count = 400  # 560 MiB of answers
    conn.stop_reading()
    reset_peak(pid)
    frames = b"".join(
        ws_frame(OP_TEXT, compact({"id": f"r{i}", "type": "read_file_bytes", "payload": {"path": "one.bin"}}).encode())
        for i in range(count))
    conn.send_raw(frames)
    peak = settle_peak(pid)
    answer = len(compact({"id": "r000", "payload": {"content": None, "data": base64.b64encode(data).decode()},
                          "success": True, "type": "read_file_bytes_result"}))
    assert peak <= 128 * MiB + answer, f"peak {peak / MiB:.1f} MiB while the server did not read"

    conn.resume_reading()
    expected = base64.b64encode(data).decode()
    seen = set()
    while len(seen) < count:
        got = json.loads(conn.recv(timeout=30, skip_pings=True))
        assert got["success"] and got["payload"]["data"] == expected, str(got)[:200]
        seen.add(got["id"])
    assert seen == {f"r{i}" for i in range(count)}


@pytest.mark.deadline(120)
def test_a_big_file_read_as_bytes_costs_little_more_than_its_answer(runner_session):
    runner, conn, work = runner_session
    pid = runner.proc.pid
    size = 64 * MiB
    with open(work / "big.bin", "wb") as f:
        for _ in range(size // MiB):
            f.write(os.urandom(MiB))
    idle = status(pid, "VmRSS")
    reset_peak(pid)
    conn.send({"id": "b", "type": "read_file_bytes", "payload": {"path": "big.bin"}})
    text = conn.recv(timeout=60, skip_pings=True)
    peak = status(pid, "VmHWM")
    assert len(text) > size * 4 // 3
    # The answer alone is 1.33 times the file.
    assert peak - idle <= 1.5 * size, f"peak {(peak - idle) / size:.2f} times the file above idle"


def grow_while_unread(runner, conn, frames) -> int:
    """Peak growth above idle once the runner has done what it will while nothing is read."""
    pid = runner.proc.pid
    idle = status(pid, "VmRSS")
    conn.stop_reading()
    reset_peak(pid)
    conn.send_raw(frames)
    return settle_peak(pid) - idle


@pytest.mark.deadline(180)
def test_command_output_counts_as_it_will_be_sent(runner_session):
    """Control bytes take six times their size in JSON: the bound sees that, and commands wait on their pipes."""
    runner, conn, work = runner_session
    control = "head -c 1048576 /dev/zero | tr '\\0' '\\1'"
    count = 64
    frames = b"".join(
        ws_frame(OP_TEXT, compact({"id": f"c{i}", "type": "exec",
                                   "payload": {"command": f"{control}; {control} >&2"}}).encode())
        for i in range(count))
    grown = grow_while_unread(runner, conn, frames)
    answer = 12 * MiB + 200
    assert grown <= 160 * MiB + answer, f"grew {grown / MiB:.1f} MiB while the server did not read"
    conn.resume_reading()
    seen = set()
    while len(seen) < count:
        got = json.loads(conn.recv(timeout=60, skip_pings=True))
        assert got["success"] and got["payload"]["stdout"] == "\x01" * MiB, str(got)[:200]
        seen.add(got["id"])


@pytest.mark.deadline(180)
def test_terminals_together_stay_within_the_bound(runner_session):
    runner, conn, work = runner_session
    frames = b"".join(
        ws_frame(OP_TEXT, compact({"id": f"t{i}", "type": "pty_create",
                                   "payload": {"session_id": f"t{i}", "command": "yes"}}).encode())
        for i in range(80))
    grown = grow_while_unread(runner, conn, frames)
    assert grown <= 160 * MiB, f"grew {grown / MiB:.1f} MiB while the server did not read"
    for i in range(80):
        conn.send(compact({"id": f"x{i}", "type": "pty_close", "payload": {"session_id": f"t{i}"}}))
