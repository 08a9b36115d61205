#!/usr/bin/python3
"""Request handler benchmark: tovra playing runner to a minimal service.

Reuses the raw-socket WebSocket server of ws_bench.py. Every figure has a
baseline measured in the same run, and the table shows the ratio:

  1. "exec" of `true`, one request at a time (median), against spawning
     `sh -c true` directly from here (posix_spawn + waitpid, median);
  2. 500 concurrent "exec" of `sleep 1`: time until all are answered, and
     the runner's thread count before and while they run;
  3. "exec" of `head -c 1GiB /dev/zero`: the runner's peak RSS above idle,
     and the answer's stdout checked to be 1,048,576 NUL characters;
  4. "write_file_bytes" / "read_file_bytes" of one large file: MB/s end to
     end against the same base64 text sent to the echo client and back
     (build/release/bench_echo_client), and the runner's peak RSS above idle;
  5. "search_in_files" and "find_files" over /usr/include (work dir /usr,
     root "include"), median round trip, against rg -j1, grep -r and find
     run as subprocesses with output to /dev/null; match counts compared.

The default file size is 50,000,000 bytes: its base64 request (66.7 MB)
is the largest round size under the 64 MiB message limit (50 MiB would
encode to 69.9 MB and be refused).

    /usr/bin/python3 bench/handlers_bench.py
    /usr/bin/python3 bench/handlers_bench.py --tovra build/static/tovra \\
        --echo-client build/release/bench_echo_client

Only 127.0.0.1 is used; every wait has a time limit.
"""

from __future__ import annotations

import argparse
import base64
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from ws_bench import MAX_FRAME, REPO, Server, Subject, frame, text_frame  # noqa: E402

MiB = 1 << 20


class Conn:
    """Whole messages from one accepted client (fragments joined, pings and
    non-answers skipped), with a poll hook called while waiting."""

    def __init__(self, peer):
        self.sock = peer.sock
        self.buf = bytearray(peer.pending)
        self.pos = 0
        self.parts: list[bytes] = []
        self.first_op = 0

    def send(self, data: bytes) -> None:
        self.sock.settimeout(120)
        self.sock.sendall(data)

    def _frame(self):
        b, i, n = self.buf, self.pos, len(self.buf)
        if n - i < 2:
            return None
        fin, op, ln = b[i] & 0x80, b[i] & 0x0F, b[i + 1] & 0x7F
        hl = 2
        if ln == 126:
            if n - i < 4:
                return None
            ln, hl = int.from_bytes(b[i + 2:i + 4], "big"), 4
        elif ln == 127:
            if n - i < 10:
                return None
            ln, hl = int.from_bytes(b[i + 2:i + 10], "big"), 10
        masked = b[i + 1] & 0x80
        mlen = 4 if masked else 0
        if n - i < hl + mlen + ln:
            return None
        start = i + hl + mlen
        body = bytes(b[start:start + ln])
        if masked and ln:
            mask = bytes(b[i + hl:start])
            m = (mask * (ln // 4 + 1))[:ln]
            body = (int.from_bytes(body, "big") ^ int.from_bytes(m, "big")).to_bytes(ln, "big")
        self.pos = start + ln
        if self.pos > (8 << 20) and self.pos * 2 > n:
            del self.buf[:self.pos]
            self.pos = 0
        return bool(fin), op, body

    def message(self, deadline: float, poll=None) -> bytes:
        """The next answer (a text message starting with {"id)."""
        while True:
            f = self._frame()
            if f is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no answer in time")
                self.sock.settimeout(min(left, 0.05) if poll else left)
                try:
                    chunk = self.sock.recv(4 << 20)
                except socket.timeout:
                    if poll:
                        poll()
                    continue
                if not chunk:
                    raise ConnectionError("client closed the connection")
                self.buf += chunk
                continue
            fin, op, body = f
            if op == 0x8:
                raise ConnectionError("client sent a close frame")
            if op in (0x9, 0xA):
                continue
            if op != 0x0:
                self.first_op, self.parts = op, []
            self.parts.append(body)
            if fin:
                msg = b"".join(self.parts)
                self.parts = []
                if self.first_op == 0x1 and msg.startswith(b'{"id'):
                    return msg

    def settle(self, seconds: float) -> None:
        """Let start-up messages arrive and drop them."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                self.message(end)
            except TimeoutError:
                break


def big_message(text: bytes) -> bytes:
    parts = [text[i:i + MAX_FRAME] for i in range(0, len(text), MAX_FRAME)] or [b""]
    return b"".join(frame(0x1 if k == 0 else 0x0, p, fin=k == len(parts) - 1) for k, p in enumerate(parts))


def request(rid: str, rtype: str, payload: dict) -> bytes:
    return text_frame(json.dumps({"id": rid, "type": rtype, "payload": payload}))


def status(pid: int, name: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    raise KeyError(name)


class Runner:
    """One fresh tovra process (fresh, so VmHWM is this phase's peak)."""

    def __init__(self, subject: Subject, server: Server, tag: str):
        self.client, peer = subject.start(server, tag)
        self.conn = Conn(peer)
        self.conn.settle(0.7)
        self.pid = self.client.proc.pid

    def ask(self, rid: str, rtype: str, payload: dict, timeout: float = 60) -> dict:
        self.conn.send(request(rid, rtype, payload))
        answer = json.loads(self.conn.message(time.monotonic() + timeout))
        if answer.get("id") != rid:
            raise RuntimeError(f"answer for {answer.get('id')!r}, expected {rid!r}")
        return answer

    def close(self) -> None:
        self.conn.sock.close()
        self.client.stop()


def median_ms(fn, runs: int, warm: int = 0) -> float:
    for _ in range(warm):
        fn()
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


# --------------------------------------------------------------------------
# Phases; each returns rows (label, tovra, baseline, unit, note)


def phase_exec_true(subject, server, runs: int):
    r = Runner(subject, server, "exec-true")
    try:
        n = [0]

        def one():
            n[0] += 1
            a = r.ask(f"t{n[0]}", "exec", {"command": "true"})
            if not a["success"] or a["payload"]["exit_code"] != 0:
                raise RuntimeError(f"exec true failed: {a}")

        tovra = median_ms(one, runs, warm=20)
    finally:
        r.close()

    def spawn():
        pid = os.posix_spawn("/bin/sh", ["sh", "-c", "true"], os.environ)
        os.waitpid(pid, 0)

    base = median_ms(spawn, runs, warm=20)
    return [("1. exec `true` round trip, median (ms) vs sh -c true", tovra, base, "goal < 1.5")]


def phase_exec_sleep(subject, server, count: int):
    r = Runner(subject, server, "exec-sleep")
    try:
        before = status(r.pid, "Threads")
        during = [before]

        def poll():
            try:
                during.append(status(r.pid, "Threads"))
            except (FileNotFoundError, ProcessLookupError):
                pass

        # a request the runner answers at once, sent behind the burst: how
        # long the burst holds up everything else
        batch = b"".join(request(f"s{i}", "exec", {"command": "sleep 1"}) for i in range(count))
        batch += request("probe", "computer_status", {})
        t0 = time.perf_counter()
        r.conn.send(batch)
        poll()
        seen, ok, probe = set(), 0, None
        deadline = time.monotonic() + 60
        while len(seen) < count:
            a = json.loads(r.conn.message(deadline, poll))
            if a["id"] == "probe":
                probe = time.perf_counter() - t0
                continue
            seen.add(a["id"])
            ok += a["success"] and a["payload"]["exit_code"] == 0
            poll()
        wall = time.perf_counter() - t0
        if probe is None:
            a = json.loads(r.conn.message(deadline))
            probe = time.perf_counter() - t0
    finally:
        r.close()
    # baseline: the same children spawned from here at once, then reaped
    t0 = time.perf_counter()
    pids = [os.posix_spawn("/bin/sh", ["sh", "-c", "sleep 1"], os.environ) for _ in range(count)]
    for pid in pids:
        os.waitpid(pid, 0)
    base = time.perf_counter() - t0
    return [
        (f"2. {count} concurrent exec `sleep 1`: all answered (s)", wall, base,
         "goal <= 2 s; baseline = spawned from here"),
        ("   answers with exit code 0", float(ok), float(count), ""),
        ("   a request sent behind them answered after (s)", probe, wall, "baseline = whole burst"),
        ("   runner threads before / max during", float(before), float(max(during)), "must be equal"),
    ]


def phase_exec_flood(subject, server):
    r = Runner(subject, server, "exec-flood")
    try:
        idle = status(r.pid, "VmRSS")
        t0 = time.perf_counter()
        a = r.ask("flood", "exec", {"command": "head -c 1073741824 /dev/zero"}, timeout=120)
        wall = time.perf_counter() - t0
        peak = status(r.pid, "VmHWM")
    finally:
        r.close()
    out = a["payload"]["stdout"] if a.get("success") else ""
    good = len(out) == 1048576 and out.count("\0") == len(out) and a["payload"]["exit_code"] == 0
    return [
        ("3. exec 1 GiB of zeros: peak RSS above idle (MiB)", (peak - idle) / 1024, idle / 1024,
         "baseline col = idle RSS; goal a few MiB"),
        ("   wall time (s)", wall, None, ""),
        ("   stdout is 1,048,576 NUL chars (1 = yes)", float(good), None, f"got {len(out)} chars"),
    ]


def phase_files(subject, echo_subject, server, size: int, tmp: Path):
    data = os.urandom(size)
    b64 = base64.b64encode(data)
    rows = []

    # baseline: the same base64 text to the echo client and back
    base_mbs = None
    if echo_subject:
        client, peer = echo_subject.start(server, "files")
        conn = Conn(peer)
        try:
            conn.settle(0.3)
            text = b'{"id":"echo","type":"nope","payload":"' + b64 + b'"}'
            msg = big_message(text)
            t0 = time.perf_counter()
            conn.send(msg)
            back = conn.message(time.monotonic() + 120)
            wall = time.perf_counter() - t0
            if back != text:
                raise RuntimeError(f"echo came back with {len(back)} bytes")
            base_mbs = size / wall / 1e6
        finally:
            conn.sock.close()
            client.stop()
        del msg, back, text

    # write_file_bytes
    r = Runner(subject, server, "write")
    work = Path(r.client.argv[r.client.argv.index("--work-dir") + 1])
    try:
        idle = status(r.pid, "VmRSS")
        msg = big_message(b'{"id":"w","type":"write_file_bytes","payload":{"path":"big.bin","data":"'
                          + b64 + b'"}}')
        t0 = time.perf_counter()
        r.conn.send(msg)
        a = json.loads(r.conn.message(time.monotonic() + 120))
        wall = time.perf_counter() - t0
        peak = status(r.pid, "VmHWM")
        del msg
    finally:
        r.close()
    written = (work / "big.bin").read_bytes() if (work / "big.bin").exists() else b""
    ok = a.get("success") and written == data
    del written
    rows.append((f"4. write_file_bytes {size / 1e6:.0f} MB: MB/s vs echo", size / wall / 1e6, base_mbs,
                 "goal >= 0.70" + ("" if ok else f"; FAILED: {str(a)[:80]}")))
    rows.append(("   peak RSS above idle (MiB), baseline = file", (peak - idle) / 1024, size / MiB,
                 "goal <= 4"))

    # read_file_bytes of a file put there directly
    r = Runner(subject, server, "read")
    work = Path(r.client.argv[r.client.argv.index("--work-dir") + 1])
    (work / "big.bin").write_bytes(data)
    try:
        idle = status(r.pid, "VmRSS")
        t0 = time.perf_counter()
        r.conn.send(request("r", "read_file_bytes", {"path": "big.bin"}))
        raw = r.conn.message(time.monotonic() + 120)
        wall = time.perf_counter() - t0
        peak = status(r.pid, "VmHWM")
    finally:
        r.close()
    a = json.loads(raw)
    del raw
    ok = a.get("success") and base64.b64decode(a["payload"]["data"]) == data
    rows.append((f"   read_file_bytes {size / 1e6:.0f} MB: MB/s vs echo", size / wall / 1e6, base_mbs,
                 "goal >= 0.70" + ("" if ok else f"; FAILED: {str(a)[:80]}")))
    rows.append(("   peak RSS above idle (MiB), baseline = file", (peak - idle) / 1024, size / MiB,
                 "goal <= 4"))
    return rows


def run_quiet(argv: list[str]) -> None:
    subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=120)


def count_lines(argv: list[str]) -> int:
    out = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         timeout=120).stdout
    return out.count(b"\n")


def phase_search(tovra_path: str, server, tmp: Path, runs: int, corpus: str):
    parent, root = os.path.split(corpus.rstrip("/"))
    subject = Subject("search", lambda url, work: [tovra_path, "connect", "--no-update-check", "--token", "bench",
                                                   "--url", url, "--work-dir", parent], tmp)
    rg = shutil.which("rg")
    searches = [
        ("literal, no match", "ZZQQ_never_there", False),
        ("literal, few matches", "__attribute_deprecated_msg__", False),
        ("regex, no match", r"fooba[rz]_\w+_qux", True),
        ("regex, few matches", r"pthread_\w+_timedlock", True),
    ]
    # warm the page cache (and the directory cache) first
    for _ in range(2):
        run_quiet(["grep", "-rn", "ZZQQ_warm", corpus])
        if rg:
            run_quiet([rg, "-j1", "-n", "--no-ignore", "--hidden", "ZZQQ_warm", corpus])
    rows = []
    r = Runner(subject, server, "search")
    try:
        for label, pat, is_re in searches:
            n = [0]
            got = []

            def ask():
                n[0] += 1
                a = r.ask(f"q{n[0]}", "search_in_files", {"root": root, "pattern": pat}, timeout=120)
                if not a["success"]:
                    raise RuntimeError(f"search failed: {a}")
                got.append(len(a["payload"]["matches"]))

            t = median_ms(ask, runs, warm=1)
            rg_argv = [rg, "-j1", "-n", "--no-ignore", "--hidden", pat, corpus] if rg else None
            grep_argv = ["grep", "-rn" + ("E" if is_re else "F"), pat, corpus]
            t_rg = median_ms(lambda: run_quiet(rg_argv), runs, warm=1) if rg else None
            t_grep = median_ms(lambda: run_quiet(grep_argv), runs, warm=1)
            c_rg = count_lines(rg_argv) if rg else None
            c_grep = count_lines(grep_argv)
            counts = f"matches tovra {got[-1]}, rg {c_rg}, grep {c_grep}" + (
                "" if got[-1] == c_rg == c_grep else "  MISMATCH")
            rows.append((f"5. search_in_files {label} (ms) vs rg -j1", t, t_rg, counts))
            rows.append((f"   same vs grep -r{'E' if is_re else 'F'}", t, t_grep, f"pattern {pat}"))
        pat = "*.zzqq_none"
        n = [0]
        got = []

        def find():
            n[0] += 1
            a = r.ask(f"f{n[0]}", "find_files", {"root": root, "pattern": pat}, timeout=120)
            if not a["success"]:
                raise RuntimeError(f"find_files failed: {a}")
            got.append(len(a["payload"]["files"]))

        t = median_ms(find, runs, warm=1)
        t_find = median_ms(lambda: run_quiet(["find", corpus, "-name", pat]), runs, warm=1)
        c_find = count_lines(["find", corpus, "-name", pat])
        rows.append(("   find_files, no match (ms) vs find -name", t, t_find,
                     f"files tovra {got[-1]}, find {c_find}"))
    finally:
        r.close()
    return rows


# --------------------------------------------------------------------------


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tovra", default=str(REPO / "build" / "static" / "tovra"))
    p.add_argument("--echo-client", default=str(REPO / "build" / "release" / "bench_echo_client"))
    p.add_argument("--exec-runs", type=int, default=200)
    p.add_argument("--concurrent", type=int, default=500)
    p.add_argument("--file-bytes", type=int, default=50_000_000)
    p.add_argument("--search-runs", type=int, default=5)
    p.add_argument("--corpus", default="/usr/include")
    p.add_argument("--only", choices=["exec", "sleep", "flood", "files", "search"], action="append")
    args = p.parse_args()
    phases = args.only or ["exec", "sleep", "flood", "files", "search"]
    if not os.access(args.tovra, os.X_OK):
        print(f"no tovra binary at {args.tovra}", file=sys.stderr)
        return 2

    tmp = Path(tempfile.mkdtemp(prefix="handlers-bench-"))
    server = Server()
    subject = Subject("tovra", lambda url, work: [args.tovra, "connect", "--no-update-check", "--token", "bench",
                                                    "--url", url, "--work-dir", work], tmp)
    echo = None
    if os.access(args.echo_client, os.X_OK):
        echo = Subject("echo", lambda url, work: [args.echo_client, url], tmp)
    else:
        print(f"no echo client at {args.echo_client}; file phases without baseline", file=sys.stderr)

    loads = [os.getloadavg()[0]]
    rows = []
    for phase in phases:
        print(f"running {phase}...", file=sys.stderr, flush=True)
        try:
            if phase == "exec":
                rows += phase_exec_true(subject, server, args.exec_runs)
            elif phase == "sleep":
                rows += phase_exec_sleep(subject, server, args.concurrent)
            elif phase == "flood":
                rows += phase_exec_flood(subject, server)
            elif phase == "files":
                rows += phase_files(subject, echo, server, args.file_bytes, tmp)
            elif phase == "search":
                rows += phase_search(args.tovra, server, tmp, args.search_runs, args.corpus)
        except Exception as e:  # one failed phase should not hide the others
            print(f"  {phase} failed: {e!r} (logs in {tmp})", file=sys.stderr)
        loads.append(os.getloadavg()[0])

    def fmt(v):
        return "n/a" if v is None else f"{v:,.2f}"

    print()
    print(f"load average (1 min) {min(loads):.1f}..{max(loads):.1f} on {os.cpu_count()} CPUs; tovra {args.tovra}")
    print(f"{'metric':<56}{'tovra':>11}{'baseline':>11}{'ratio':>8}  note")
    for label, a, b, note in rows:
        ratio = f"{a / b:.2f}" if a is not None and b else "-"
        print(f"{label:<56}{fmt(a):>11}{fmt(b):>11}{ratio:>8}  {note}")
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
