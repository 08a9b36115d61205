#!/usr/bin/python3
"""Connection flow benchmark: the runner keeps listening under load, and its
memory stays bounded whatever the server does.

Uses the raw-socket server of ws_bench.py and the runner of
handlers_bench.py. Each figure has a baseline measured in the same run:

  1. 1,000 commands of `sleep 600` in flight: round trips of a text "ping",
     of a WebSocket ping frame and of a list_files, against the same on an
     idle runner (goal: each under 100 ms);
  2. a server that stops reading while 64 commands print 1 MiB on stdout
     and 1 MiB on stderr: the runner's peak RSS above idle against the
     bound (128 MiB plus the largest answer), then every answer checked
     once the server reads again;
  3. 40 terminals flooding while the server does not read, then delivered
     and closed: RSS before, at the peak, and 10 s after (goal: within
     48 MiB of before);
  5. attacks of a server that does not read, each on a fresh runner: 64
     commands printing 1 MiB of control bytes on each stream (6x in JSON),
     300 flooding terminals, one 63 MiB message of empty arrays, three of
     21 MiB: peak RSS above idle against 160 MiB plus the largest answer;
  4. (--only keepalive, 70 s) 100 commands of `sleep 65` against a server
     that pings every 20 s and gives up after 20 s more, as Python
     websockets does by default: answers that arrive, against 100.

    /usr/bin/python3 bench/flow_bench.py [--tovra build/release/tovra]

Only 127.0.0.1 is used; every wait has a time limit. The runner ends its
commands when it is stopped.
"""

from __future__ import annotations

import argparse
import base64
import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from handlers_bench import Runner, request, status  # noqa: E402
from ws_bench import REPO, Server, Subject, frame, text_frame  # noqa: E402

MiB = 1 << 20


def child_pids(pid: int) -> list[int]:
    out = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            out += [int(p) for p in (task / "children").read_text().split()]
        except FileNotFoundError:
            pass
    return out


def control_round_trip(r: Runner, what: str, deadline_s: float = 30) -> float:
    """Seconds until the runner answers a text ping, a ping frame or a list_files."""
    c = r.conn
    t0 = time.perf_counter()
    if what == "ping":
        c.send(text_frame('{"type":"ping"}'))
    elif what == "frame":
        c.send(frame(0x9, b"bench"))
    else:
        c.send(request("probe", "list_files", {"path": "."}))
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        f = c._frame()
        if f is None:
            c.sock.settimeout(max(deadline - time.monotonic(), 0.01))
            chunk = c.sock.recv(4 << 20)
            if not chunk:
                raise ConnectionError("runner closed the connection")
            c.buf += chunk
            continue
        _, op, body = f
        if what == "frame" and op == 0xA:
            return time.perf_counter() - t0
        if what == "ping" and op == 0x1 and body == b'{"type":"pong"}':
            return time.perf_counter() - t0
        if what == "list" and op == 0x1 and body.startswith(b'{"id":"probe"'):
            return time.perf_counter() - t0
    raise TimeoutError(f"no answer to {what}")


def phase_held(subject, server, count: int):
    rows = []
    idle = Runner(subject, server, "idle")
    try:
        base = {w: sorted(control_round_trip(idle, w) for _ in range(20))[10] for w in ("ping", "frame", "list")}
    finally:
        idle.close()
    r = Runner(subject, server, "held")
    try:
        r.conn.send(b"".join(request(f"s{i}", "exec", {"command": "sleep 600", "timeout": 900})
                             for i in range(count)))
        # until all have started (the starts queue on the pool)
        deadline = time.monotonic() + 120
        while len(child_pids(r.pid)) < count and time.monotonic() < deadline:
            time.sleep(0.2)
        started = len(child_pids(r.pid))
        children = len(list(Path(f"/proc/{r.pid}/task").iterdir()))
        for w, label in (("ping", 'text "ping"'), ("frame", "ping frame"), ("list", "list_files")):
            times = sorted(control_round_trip(r, w) for _ in range(20))
            t = times[len(times) // 2]
            rows.append((f"1. {count} `sleep 600` in flight: {label} (ms, median of 20)", t * 1000,
                         base[w] * 1000, "goal < 100 ms; baseline = idle runner"))
            rows.append(("   worst of 20 (ms)", times[-1] * 1000, None, ""))
        rows.append(("   commands running / runner threads meanwhile", float(started), float(children), ""))
    finally:
        r.close()
    return rows


def phase_unread(subject, server, commands: int):
    r = Runner(subject, server, "unread")
    try:
        idle = status(r.pid, "VmRSS") * 1024
        Path(f"/proc/{r.pid}/clear_refs").write_text("5")
        script = "head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2"
        r.conn.send(b"".join(request(f"o{i}", "exec", {"command": script}) for i in range(commands)))
        # the server reads nothing until the runner has done what it will
        last, still = -1, 0
        while still < 3:
            time.sleep(1)
            now = status(r.pid, "VmHWM")
            still = still + 1 if now == last else 0
            last = now
        peak = status(r.pid, "VmHWM") * 1024 - idle
        answer = len(json.dumps({"id": "o00", "payload": {"exit_code": 0, "stderr": "b" * MiB, "stdout": "a" * MiB},
                                 "success": True, "type": "exec_result"}, separators=(",", ":")))
        seen, good = set(), 0
        deadline = time.monotonic() + 120
        while len(seen) < commands:
            a = json.loads(r.conn.message(deadline))
            seen.add(a["id"])
            p = a["payload"]
            good += p["stdout"] == "a" * MiB and p["stderr"] == "b" * MiB
    finally:
        r.close()
    return [
        (f"2. {commands} commands of 2 MiB output, server not reading: peak above idle (MiB)",
         peak / MiB, (128 * MiB + answer) / MiB, "baseline = 128 MiB + largest answer"),
        ("   answers complete once read", float(good), float(commands), ""),
    ]


def phase_terminals(subject, server, terminals: int):
    r = Runner(subject, server, "terminals")
    try:
        before = status(r.pid, "VmRSS") * 1024
        # each prints 8 MiB and ends; nothing is read meanwhile
        r.conn.send(b"".join(request(f"t{i}", "pty_create", {
            "session_id": f"t{i}", "command": "sh", "args": ["-c", "head -c 8388608 /dev/urandom | base64; sleep 600"]})
            for i in range(terminals)))
        time.sleep(8)
        peak = status(r.pid, "VmRSS") * 1024
        # read everything there is, then close the terminals
        c = r.conn
        deadline = time.monotonic() + 120
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < 2 and time.monotonic() < deadline:
            c.sock.settimeout(0.2)
            try:
                chunk = c.sock.recv(4 << 20)
            except OSError:
                continue
            if chunk:
                quiet_since = time.monotonic()
        c.buf.clear()
        c.pos = 0
        c.send(b"".join(request(f"x{i}", "pty_close", {"session_id": f"t{i}"}) for i in range(terminals)))
        time.sleep(10)
        after = status(r.pid, "VmRSS") * 1024
    finally:
        r.close()
    return [
        (f"3. {terminals} flooding terminals: RSS at the peak (MiB)", peak / MiB, before / MiB, "baseline = before"),
        ("   RSS 10 s after delivered and closed (MiB)", after / MiB, before / MiB, "goal: within 48 MiB of before"),
    ]


def settle_peak(pid: int) -> int:
    """VmHWM once it has stopped growing for 3 s, in bytes."""
    last, still = -1, 0
    while still < 3:
        time.sleep(1)
        now = status(pid, "VmHWM")
        still = still + 1 if now == last else 0
        last = now
    return last * 1024


def phase_attacks(subject, server):
    rows = []
    bound = 160 * MiB

    def attack(tag: str, payload: bytes, answer: int, note: str):
        r = Runner(subject, server, tag)
        try:
            idle = status(r.pid, "VmRSS") * 1024
            Path(f"/proc/{r.pid}/clear_refs").write_text("5")
            r.conn.send(payload)  # and nothing is read from here on
            peak = settle_peak(r.pid) - idle
            alive = True
            try:
                os.kill(r.pid, 0)
            except ProcessLookupError:
                alive = False
        finally:
            r.close()
        rows.append((f"5. {tag}: peak above idle (MiB)", peak / MiB, (bound + answer) / MiB,
                     note + ("" if alive else "; the runner died")))

    control = "head -c 1048576 /dev/zero | tr '\\0' '\\1'"
    attack("64 commands of control bytes",
           b"".join(request(f"c{i}", "exec", {"command": f"{control}; {control} >&2"}) for i in range(64)),
           12 * MiB + 200, "answer 12 MiB")
    attack("300 flooding terminals",
           b"".join(request(f"t{i}", "pty_create", {"session_id": f"t{i}", "command": "yes"})
                    for i in range(300)), 0, "")
    from handlers_bench import big_message
    empties = b'{"id":"e","type":"pong","ignored":[' + b",".join([b"[]"] * (21 * MiB // 3)) + b"]}"
    attack("one 63 MiB message of empty arrays",
           big_message(b'{"id":"e","type":"pong","ignored":[' + b",".join([b"[]"] * (63 * MiB // 3)) + b"]}"),
           0, "")
    attack("three 21 MiB messages of empty arrays", big_message(empties) * 3, 0, "")
    return rows


def phase_keepalive(tovra: str, tmp: Path, commands: int, seconds: int):
    import asyncio
    import subprocess

    import websockets

    async def run() -> tuple[int, str]:
        answers: set[str] = set()
        closed = ""

        async def handler(ws, path=None):
            nonlocal closed
            await ws.send(json.dumps({"type": "connected", "runner_id": "bench"}))
            for i in range(commands):
                await ws.send(json.dumps({"id": f"k{i}", "type": "exec",
                                          "payload": {"command": f"sleep {seconds}", "timeout": seconds + 60}}))
            try:
                async for msg in ws:
                    m = json.loads(msg)
                    if m.get("id", "").startswith("k"):
                        answers.add(m["id"])
                        if len(answers) == commands:
                            await ws.close()
            except websockets.ConnectionClosed as e:
                closed = f"{e.code} {e.reason}"

        async with websockets.serve(handler, "127.0.0.1", 0, ping_interval=20, ping_timeout=20,
                                    max_size=None) as server:
            port = server.sockets[0].getsockname()[1]
            work = tmp / "keepalive-work"
            work.mkdir(exist_ok=True)
            proc = subprocess.Popen([tovra, "connect", "--no-update-check", "--token", "bench", "--url",
                                     f"ws://127.0.0.1:{port}/", "--work-dir", str(work)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + seconds + 30
                while len(answers) < commands and time.monotonic() < deadline and proc.poll() is None:
                    await asyncio.sleep(0.5)
            finally:
                proc.send_signal(2)
                proc.wait(10)
        return len(answers), closed

    got, closed = asyncio.run(run())
    return [(f"4. {commands} `sleep {seconds}`, server keepalive 20 s: answers arrived", float(got),
             float(commands), f"close seen by the server: {closed or 'none'}")]


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tovra", default=str(REPO / "build" / "release" / "tovra"))
    p.add_argument("--held", type=int, default=1000)
    p.add_argument("--commands", type=int, default=64)
    p.add_argument("--terminals", type=int, default=40)
    p.add_argument("--only", choices=["held", "unread", "terminals", "attacks", "keepalive"], action="append")
    args = p.parse_args()
    phases = args.only or ["held", "unread", "terminals", "attacks"]
    tmp = Path(tempfile.mkdtemp(prefix="flow-bench-"))
    server = Server()
    subject = Subject("tovra", lambda url, work: [args.tovra, "connect", "--no-update-check", "--token", "bench",
                                                    "--url", url, "--work-dir", work], tmp)
    rows = []
    for phase in phases:
        print(f"running {phase}...", file=sys.stderr, flush=True)
        try:
            if phase == "held":
                rows += phase_held(subject, server, args.held)
            elif phase == "attacks":
                rows += phase_attacks(subject, server)
            elif phase == "keepalive":
                rows += phase_keepalive(args.tovra, tmp, 100, 65)
            elif phase == "unread":
                rows += phase_unread(subject, server, args.commands)
            else:
                rows += phase_terminals(subject, server, args.terminals)
        except Exception as e:  # one failed phase should not hide the others
            print(f"  {phase} failed: {e!r} (logs in {tmp})", file=sys.stderr)

    def fmt(v):
        return "n/a" if v is None else f"{v:,.2f}"

    print(f"\n{'metric':<80}{'tovra':>10}{'baseline':>10}{'ratio':>8}  note")
    for label, a, b, note in rows:
        ratio = f"{a / b:.2f}" if a is not None and b else "-"
        print(f"{label:<80}{fmt(a):>10}{fmt(b):>10}{ratio:>8}  {note}")
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
