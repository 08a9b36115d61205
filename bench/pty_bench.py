#!/usr/bin/python3
"""Terminal benchmark: tovra's interactive terminals against a bare PTY.

Reuses the raw-socket WebSocket server of ws_bench.py. Measured in one run,
each next to its baseline:

  1. throughput: `cat` of a 200 MB text file on a terminal, received here
     as decoded "pty_output" bytes, against the same `cat` on a PTY that
     this script opens and reads itself (64 KiB reads);
  2. keystroke echo: one byte of "pty_input" to the "pty_output" that
     echoes it (p50, p99), against writing one byte to a bare PTY master
     and reading its echo. The runner holds small output 16 ms so that
     more can join it; the transport alone is the round trip of the
     "pty_input" request's own answer, shown beside it;
  3. 100 idle sessions (`cat` waiting for input): the runner's threads and
     resident memory against the same runner with one session.

    /usr/bin/python3 bench/pty_bench.py [--tovra build/release/tovra]

Only 127.0.0.1 is used; every wait has a time limit.
"""

from __future__ import annotations

import argparse
import base64
import json
import os
import pty
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from handlers_bench import Conn, request, status  # noqa: E402
from ws_bench import REPO, Server, Subject  # noqa: E402

MB = 1_000_000
DATA_KEY = b'"data":"'


class Terminal(Conn):
    """Every text message of one runner connection."""

    def text(self, deadline: float) -> bytes:
        while True:
            f = self._frame()
            if f is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no message in time")
                self.sock.settimeout(left)
                chunk = self.sock.recv(4 << 20)
                if not chunk:
                    raise ConnectionError("client closed the connection")
                self.buf += chunk
                continue
            fin, op, body = f
            if op == 0x8:
                raise ConnectionError("client sent a close frame")
            if op == 0x1 and fin:
                return body


def output_bytes(msg: bytes) -> bytes | None:
    """The decoded data of a "pty_output" message (fast path: no JSON parse)."""
    if not msg.endswith(b'"type":"pty_output"}'):
        return None
    start = msg.index(DATA_KEY) + len(DATA_KEY)
    return base64.b64decode(msg[start:msg.index(b'"', start)])


def start_runner(subject: Subject, server: Server, tag: str) -> tuple:
    client, peer = subject.start(server, tag)
    conn = Terminal(peer)
    conn.settle(0.7)
    return client, conn


def ask(conn: Terminal, rid: str, rtype: str, payload: dict, timeout: float = 30) -> dict:
    conn.send(request(rid, rtype, payload))
    deadline = time.monotonic() + timeout
    while True:
        msg = conn.text(deadline)
        if msg.startswith(b'{"id"'):
            answer = json.loads(msg)
            if answer["id"] == rid:
                if not answer["success"]:
                    raise RuntimeError(f"{rtype} failed: {answer['payload']}")
                return answer


# --------------------------------------------------------------------------


def bare_pty_cat(path: Path) -> tuple[int, float]:
    t0 = time.perf_counter()
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("cat", ["cat", str(path)])
    total = 0
    while True:
        try:
            b = os.read(fd, 65536)
        except OSError:
            break
        if not b:
            break
        total += len(b)
    os.waitpid(pid, 0)
    os.close(fd)
    return total, time.perf_counter() - t0


def phase_throughput(subject, server, tmp: Path, size: int):
    line = b"a" * 99 + b"\n"
    path = tmp / "big.txt"
    with open(path, "wb") as f:
        block = line * 10_000
        for _ in range(size // len(block)):
            f.write(block)
    expected = size + size // len(line)  # every "\n" arrives as "\r\n"
    base_bytes, base_s = bare_pty_cat(path)

    client, conn = start_runner(subject, server, "throughput")
    try:
        cpu0 = time.process_time()
        t0 = time.perf_counter()
        conn.send(request("c", "pty_create", {"session_id": "t", "command": "cat", "args": [str(path)]}))
        got = 0
        events = 0
        deadline = time.monotonic() + 600
        while True:
            msg = conn.text(deadline)
            data = output_bytes(msg)
            if data is not None:
                got += len(data)
                events += 1
            elif msg.endswith(b'"type":"pty_exit"}'):
                break
        took = time.perf_counter() - t0
        server_cpu = time.process_time() - cpu0
        runner_cpu = client.cpu_seconds()
    finally:
        conn.sock.close()
        client.stop()
    for name, n in (("bare PTY", base_bytes), ("tovra", got)):
        if n != expected:
            print(f"  warning: {name} delivered {n:,} bytes, expected {expected:,}", file=sys.stderr)
    note = (f"{events:,} events, avg {got / max(events, 1) / 1024:.1f} KiB; "
            f"CPU: runner {runner_cpu:.1f}s, this server {server_cpu:.1f}s")
    return [("200 MB through a terminal (MB/s)", got / took / MB, base_bytes / base_s / MB, note)]


def pct(values: list[float], p: float) -> float:
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def bare_echo_ms(samples: int) -> list[float]:
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("cat", ["cat"])
    time.sleep(0.2)
    out = []
    for _ in range(samples):
        t0 = time.perf_counter()
        os.write(fd, b"x")
        os.read(fd, 64)
        out.append((time.perf_counter() - t0) * 1000)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    os.close(fd)
    return out


def phase_echo(subject, server, samples: int):
    client, conn = start_runner(subject, server, "echo")
    echo, answer = [], []
    try:
        ask(conn, "c", "pty_create", {"session_id": "e", "command": "cat"})
        time.sleep(0.3)
        deadline = time.monotonic() + 120
        for i in range(samples):
            rid = f"i{i}"
            t0 = time.perf_counter()
            conn.send(request(rid, "pty_input", {"session_id": "e", "data": "eA=="}))
            seen_answer = seen_echo = None
            while seen_answer is None or seen_echo is None:
                msg = conn.text(deadline)
                now = time.perf_counter()
                if msg.startswith(b'{"id"') and json.loads(msg)["id"] == rid:
                    seen_answer = now
                elif (data := output_bytes(msg)) is not None and b"x" in data:
                    seen_echo = now
            echo.append((seen_echo - t0) * 1000)
            answer.append((seen_answer - t0) * 1000)
    finally:
        conn.sock.close()
        client.stop()
    bare = bare_echo_ms(samples)
    return [
        ("keystroke echo p50 (ms)", statistics.median(echo), statistics.median(bare), "runner holds small output 16 ms"),
        ("keystroke echo p99 (ms)", pct(echo, 0.99), pct(bare, 0.99), ""),
        ("  transport: pty_input answer p50 (ms)", statistics.median(answer), None, "request round trip, no holding"),
        ("  transport: pty_input answer p99 (ms)", pct(answer, 0.99), None, ""),
        ("  echo minus the 16 ms hold, p50 (ms)", statistics.median(echo) - 16, statistics.median(bare), ""),
    ]


def phase_idle(subject, server, count: int):
    client, conn = start_runner(subject, server, "idle")
    try:
        ask(conn, "s0", "pty_create", {"session_id": "s0", "command": "cat"})
        time.sleep(1)
        one_threads, one_rss = status(client.proc.pid, "Threads"), status(client.proc.pid, "VmRSS")
        for i in range(1, count):
            ask(conn, f"s{i}", "pty_create", {"session_id": f"s{i}", "command": "cat"})
        time.sleep(1)
        many_threads, many_rss = status(client.proc.pid, "Threads"), status(client.proc.pid, "VmRSS")
    finally:
        conn.sock.close()
        client.stop()
    per = (many_rss - one_rss) / (count - 1)
    return [
        (f"threads with {count} idle sessions", many_threads, one_threads, "baseline: one session"),
        (f"RSS with {count} idle sessions (KiB)", many_rss, one_rss, "baseline: one session"),
        ("RSS per further idle session (KiB)", per, None, "goal < 64"),
    ]


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tovra", default=str(REPO / "build" / "release" / "tovra"))
    p.add_argument("--bytes", type=int, default=200 * MB)
    p.add_argument("--echo-samples", type=int, default=300)
    p.add_argument("--sessions", type=int, default=100)
    p.add_argument("--only", choices=["throughput", "echo", "idle"], action="append")
    args = p.parse_args()
    if not os.access(args.tovra, os.X_OK):
        print(f"no tovra binary at {args.tovra}", file=sys.stderr)
        return 2
    tmp = Path(tempfile.mkdtemp(prefix="pty-bench-"))
    server = Server()
    subject = Subject("tovra", lambda url, work: [args.tovra, "connect", "--no-update-check", "--token", "bench",
                                                    "--url", url, "--work-dir", work], tmp)
    loads = [os.getloadavg()[0]]
    rows = []
    for phase in args.only or ["throughput", "echo", "idle"]:
        print(f"running {phase}...", file=sys.stderr, flush=True)
        try:
            if phase == "throughput":
                rows += phase_throughput(subject, server, tmp, args.bytes)
            elif phase == "echo":
                rows += phase_echo(subject, server, args.echo_samples)
            else:
                rows += phase_idle(subject, server, args.sessions)
        except Exception as e:  # one failed phase should not hide the others
            print(f"  {phase} failed: {e!r} (logs in {tmp})", file=sys.stderr)
        loads.append(os.getloadavg()[0])

    def fmt(v):
        return "n/a" if v is None else f"{v:,.2f}"

    print()
    print(f"load average (1 min) {min(loads):.1f}..{max(loads):.1f} on {os.cpu_count()} CPUs; tovra {args.tovra}")
    print(f"{'metric':<44}{'tovra':>11}{'baseline':>11}{'ratio':>8}  note")
    for label, a, b, note in rows:
        ratio = f"{a / b:.2f}" if a is not None and b else "-"
        print(f"{label:<44}{fmt(a):>11}{fmt(b):>11}{ratio:>8}  {note}")
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
