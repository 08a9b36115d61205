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
     48 MiB of before).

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
        base = {w: min(control_round_trip(idle, w) for _ in range(5)) for w in ("ping", "frame", "list")}
    finally:
        idle.close()
    r = Runner(subject, server, "held")
    try:
        r.conn.send(b"".join(request(f"s{i}", "exec", {"command": "sleep 600", "timeout": 900})
                             for i in range(count)))
        time.sleep(3)  # all started
        children = len(list(Path(f"/proc/{r.pid}/task").iterdir()))
        for w, label in (("ping", 'text "ping"'), ("frame", "ping frame"), ("list", "list_files")):
            t = max(control_round_trip(r, w) for _ in range(5))
            rows.append((f"1. {count} `sleep 600` in flight: {label} (ms, worst of 5)", t * 1000,
                         base[w] * 1000, "goal < 100 ms; baseline = idle runner"))
        rows.append(("   runner threads meanwhile", float(children), None, ""))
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


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tovra", default=str(REPO / "build" / "release" / "tovra"))
    p.add_argument("--held", type=int, default=1000)
    p.add_argument("--commands", type=int, default=64)
    p.add_argument("--terminals", type=int, default=40)
    p.add_argument("--only", choices=["held", "unread", "terminals"], action="append")
    args = p.parse_args()
    phases = args.only or ["held", "unread", "terminals"]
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
