#!/usr/bin/python3
"""Transport benchmark: tovra against a minimal echo client, same server.

The server here is a bare-bones WebSocket server on raw sockets, written so
that it is not what gets measured: requests are pre-encoded frames, answers
are counted by walking frame headers (only the first four payload bytes are
unmasked, to tell answers from keepalives), and nothing is parsed as JSON on
the hot path. Its own CPU use is printed so a saturated server shows up.

Measured, each for tovra and for the baseline in the same run:
  (a) throughput: 256 cheap requests kept in flight for a few seconds;
  (b) round trip of one request at a time, p50 and p99;
  (c) resident memory idle after connecting, peak while a 64 MiB request
      comes in (twice), and what is left a few seconds after; with
      --big-type too_long, one message one byte over the 64 MiB limit,
      refused as too long;
  (e) list_files of a directory of 100,000 files (tovra only): peak above
      idle against the answer's size, and what is left a few seconds after;
  (d) wall time of `tovra version` (median of many runs), against /bin/true.

The baseline is a client that connects, reads the first message and echoes
every text frame (build/release/bench_echo_client); it costs what the
transport alone costs.

    /usr/bin/python3 bench/ws_bench.py
    /usr/bin/python3 bench/ws_bench.py --tovra build/release/tovra \\
        --baseline-cmd "build/release/bench_echo_client {url}"

Only 127.0.0.1 is used; every phase has a time limit.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import json
import os
import shlex
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
ANSWER_PREFIX = int.from_bytes(b'{"id', "big")
MiB = 1 << 20
MAX_FRAME = 16 * MiB
BIG_MESSAGE = 64 * MiB - 4096  # stays under the 64 MiB message limit


def frame(opcode: int, payload: bytes, fin: bool = True) -> bytes:
    first = (0x80 if fin else 0) | opcode
    n = len(payload)
    if n < 126:
        return bytes([first, n]) + payload
    if n < 1 << 16:
        return bytes([first, 126]) + n.to_bytes(2, "big") + payload
    return bytes([first, 127]) + n.to_bytes(8, "big") + payload


def text_frame(text: str) -> bytes:
    return frame(0x1, text.encode())


class Peer:
    """The accepted connection from one client, after the upgrade."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.pending = b""

    # -- hot path: count answers, ignore everything else
    def count_answers(self, timeout: float) -> int:
        self.sock.settimeout(timeout)
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("client closed the connection")
        data = self.pending + chunk if self.pending else chunk
        n = len(data)
        i = 0
        count = 0
        while n - i >= 2:
            op = data[i] & 0x0F
            ln = data[i + 1] & 0x7F
            if ln < 126:
                hl = 6
            elif ln == 126:
                if n - i < 4:
                    break
                ln = int.from_bytes(data[i + 2:i + 4], "big")
                hl = 8
            else:
                if n - i < 10:
                    break
                ln = int.from_bytes(data[i + 2:i + 10], "big")
                hl = 14
            end = i + hl + ln
            if end > n:
                break
            if op == 0x8:
                raise ConnectionError("client sent a close frame")
            p = i + hl
            if ln >= 4 and (int.from_bytes(data[p:p + 4], "big") ^ int.from_bytes(data[p - 4:p], "big")) == ANSWER_PREFIX:
                count += 1
            i = end
        self.pending = data[i:]
        return count

    # -- slow path: whole frames, unmasked
    def read_frame(self, deadline: float) -> tuple[int, bytes]:
        buf = bytearray(self.pending)
        self.pending = b""

        def need(k: int) -> None:
            while len(buf) < k:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no frame from the client in time")
                self.sock.settimeout(left)
                chunk = self.sock.recv(1 << 22)
                if not chunk:
                    raise ConnectionError("client closed the connection")
                buf.extend(chunk)

        need(2)
        op, ln = buf[0] & 0x0F, buf[1] & 0x7F
        hl = 2
        if ln == 126:
            need(4)
            ln, hl = int.from_bytes(buf[2:4], "big"), 4
        elif ln == 127:
            need(10)
            ln, hl = int.from_bytes(buf[2:10], "big"), 10
        need(hl + 4 + ln)
        mask = bytes(buf[hl:hl + 4])
        body = bytes(buf[hl + 4:hl + 4 + ln])
        self.pending = bytes(buf[hl + 4 + ln:])
        # unmask through one big integer XOR: fast enough for tens of MiB
        if ln:
            m = (mask * (ln // 4 + 1))[:ln]
            body = (int.from_bytes(body, "big") ^ int.from_bytes(m, "big")).to_bytes(ln, "big")
        return op, body

    def read_answer(self, deadline: float) -> bytes:
        while True:
            op, body = self.read_frame(deadline)
            if op == 0x8:
                raise ConnectionError("client sent a close frame")
            if op == 0x1 and body.startswith(b'{"id'):
                return body

    def drain(self, seconds: float) -> None:
        end = time.monotonic() + seconds
        self.sock.settimeout(0.05)
        while time.monotonic() < end:
            try:
                if not self.sock.recv(1 << 20):
                    raise ConnectionError("client closed the connection")
            except socket.timeout:
                pass
        self.pending = b""


class Server:
    def __init__(self) -> None:
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.url = f"ws://127.0.0.1:{self.port}/tovra/ws/v1/runner"

    def accept(self, timeout: float = 20.0) -> Peer:
        self.listener.settimeout(timeout)
        sock, _ = self.listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(timeout)
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = sock.recv(4096)
            if not chunk:
                raise ConnectionError("client closed during the upgrade")
            request += chunk
        head, _, rest = request.partition(b"\r\n\r\n")
        key = next(l.split(b":", 1)[1].strip() for l in head.split(b"\r\n")
                   if l.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        sock.sendall(text_frame('{"type":"connected","runner_id":"bench"}'))
        peer = Peer(sock)
        peer.pending = rest
        return peer


@dataclass
class Client:
    """One client process (tovra or the baseline) connected to the server."""

    argv: list[str]
    env: dict[str, str]
    log: Path
    proc: subprocess.Popen = field(init=False)

    def __post_init__(self) -> None:
        self._log = open(self.log, "wb")
        self.proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=self._log, start_new_session=True)

    def cpu_seconds(self) -> float:
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def status_kib(self, name: str) -> int:
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith(name + ":"):
                return int(line.split()[1])
        raise KeyError(name)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self._log.close()


class Subject:
    """How to start one of the two clients against a URL."""

    def __init__(self, name: str, make_argv, tmp: Path):
        self.name = name
        self.make_argv = make_argv
        self.tmp = tmp

    def start(self, server: Server, tag: str) -> tuple[Client, Peer]:
        home = self.tmp / f"{self.name}-{tag}-home"
        work = self.tmp / f"{self.name}-{tag}-work"
        home.mkdir()
        work.mkdir(exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRA_RUNNER_")}
        env["HOME"] = str(home)
        client = Client(self.make_argv(server.url, str(work)), env, self.tmp / f"{self.name}-{tag}.log")
        try:
            peer = server.accept()
        except Exception:
            client.stop()
            raise
        return client, peer


# --------------------------------------------------------------------------
# Measurements

REQUEST = text_frame('{"id":"1","type":"nope"}')


def throughput(subject: Subject, server: Server, seconds: float, inflight: int) -> dict:
    client, peer = subject.start(server, "throughput")
    try:
        peer.drain(0.5)  # the "info" announcement and the first keepalive
        peer.sock.settimeout(10)
        peer.sock.sendall(REQUEST * inflight)
        # warm up, then measure
        warm_end = time.monotonic() + 0.5
        while time.monotonic() < warm_end:
            k = peer.count_answers(10)
            if k:
                peer.sock.sendall(REQUEST * k)
        answers = 0
        cpu0, own0, t0 = client.cpu_seconds(), time.process_time(), time.monotonic()
        end = t0 + seconds
        while time.monotonic() < end:
            k = peer.count_answers(10)
            if k:
                answers += k
                peer.sock.sendall(REQUEST * k)
        wall = time.monotonic() - t0
        cpu, own = client.cpu_seconds() - cpu0, time.process_time() - own0
        return {
            "rate": answers / wall,
            "cpu_per_answer_us": cpu / answers * 1e6 if answers else float("nan"),
            "client_cpu": cpu / wall,
            "server_cpu": own / wall,
        }
    finally:
        peer.sock.close()
        client.stop()


def latency(subject: Subject, server: Server, count: int, seconds: float) -> dict:
    client, peer = subject.start(server, "latency")
    try:
        peer.drain(0.5)
        samples = []
        stop_at = time.monotonic() + seconds
        for i in range(count + 100):
            t0 = time.perf_counter_ns()
            peer.sock.sendall(REQUEST)
            while not peer.count_answers(10):
                pass
            if i >= 100:
                samples.append((time.perf_counter_ns() - t0) / 1000)
            if time.monotonic() > stop_at:
                break
        samples.sort()
        return {
            "p50_us": samples[len(samples) // 2],
            "p99_us": samples[min(len(samples) - 1, int(len(samples) * 0.99))],
            "n": len(samples),
        }
    finally:
        peer.sock.close()
        client.stop()


SETTLE = 3.0  # seconds between the end of big work and the "after" figure
LIST_FILES = 100_000


def big_request(kind: str) -> bytes:
    if kind == "too_long":
        head = b'{"id":"big","type":"nope","payload":"'
        tail = b'"}'
        return head + b"A" * (64 * MiB + 1 - len(head) - len(tail)) + tail
    if kind == "write_file_bytes":
        head = b'{"id":"big","type":"write_file_bytes","payload":{"path":"big.bin","data":"'
        tail = b'"}}'
    else:
        head = b'{"id":"big","type":"nope","payload":"'
        tail = b'"}'
    fill = (BIG_MESSAGE - len(head) - len(tail)) // 4 * 4  # "A" * 4k is valid base64 of zero bytes
    return head + b"A" * fill + tail


def memory(subject: Subject, server: Server, kind: str, message: bytes) -> dict:
    client, peer = subject.start(server, "memory")
    try:
        peer.drain(1.0)
        idle = client.status_kib("VmRSS")
        parts = [message[i:i + MAX_FRAME] for i in range(0, len(message), MAX_FRAME)]
        peer.sock.settimeout(60)
        try:
            # Twice when it is answered: the second lands where the first left the allocator.
            for _ in range(1 if kind == "too_long" else 2):
                for k, part in enumerate(parts):
                    peer.sock.sendall(frame(0x1 if k == 0 else 0x0, part, fin=k == len(parts) - 1))
                answer = peer.read_answer(time.monotonic() + 120)
        except (ConnectionError, OSError) as e:
            if kind != "too_long":
                raise
            answer = f"connection dropped ({e})".encode()
        peak = client.status_kib("VmHWM")
        time.sleep(SETTLE)
        after = client.status_kib("VmRSS")
        return {"idle_mib": idle / 1024, "peak_mib": peak / 1024, "after_mib": after / 1024,
                "answer": answer[:120].decode("utf-8", "replace")}
    finally:
        peer.sock.close()
        client.stop()


def make_listing(directory: Path) -> None:
    """LIST_FILES empty files whose listing is about 10 MB of JSON."""
    directory.mkdir()
    for i in range(LIST_FILES):
        with open(directory / f"entry-{i:06d}-padding-for-length.txt", "wb"):
            pass


def list_files_memory(subject: Subject, server: Server, listing: Path) -> dict:
    client, peer = subject.start(server, "list")
    try:
        peer.drain(1.0)
        idle = client.status_kib("VmRSS")
        peer.sock.settimeout(60)
        request = {"id": "list", "type": "list_files", "payload": {"path": listing.name}}
        peer.sock.sendall(text_frame(json.dumps(request)))
        answer = peer.read_answer(time.monotonic() + 120)
        peak = client.status_kib("VmHWM")
        time.sleep(SETTLE)
        after = client.status_kib("VmRSS")
        return {"idle_mib": idle / 1024, "peak_mib": peak / 1024, "after_mib": after / 1024,
                "answer_mib": len(answer) / MiB, "peak_over_answer": (peak - idle) / 1024 / (len(answer) / MiB),
                "entries": answer.count(b'"is_dir"')}
    finally:
        peer.sock.close()
        client.stop()


def spawn_median_ms(argv: list[str], runs: int) -> float:
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=10, check=True)
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


# --------------------------------------------------------------------------


def fmt(v, digits=1) -> str:
    if v is None:
        return "n/a"
    if isinstance(v, str):
        return v
    return f"{v:,.{digits}f}"


def ratio(a, b) -> str:
    if a is None or b is None or not b:
        return "n/a"
    return f"{a / b:.2f}"


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tovra", default=str(REPO / "build" / "release" / "tovra"))
    p.add_argument("--baseline-cmd", default=None,
                   help='baseline client command; {url} is replaced by the URL (default: '
                        'build/release/bench_echo_client {url} when it exists)')
    p.add_argument("--seconds", type=float, default=5.0, help="throughput window per client")
    p.add_argument("--inflight", type=int, default=256)
    p.add_argument("--latency-count", type=int, default=3000)
    p.add_argument("--big-type", choices=["nope", "write_file_bytes", "too_long"], default="nope",
                   help="the 64 MiB request: an unknown type, a write_file_bytes, or one byte too long")
    p.add_argument("--version-runs", type=int, default=51)
    p.add_argument("--only", choices=["throughput", "latency", "memory", "list_files", "version"],
                   action="append")
    args = p.parse_args()
    phases = args.only or ["throughput", "latency", "memory", "list_files", "version"]

    if not os.access(args.tovra, os.X_OK):
        print(f"no tovra binary at {args.tovra}", file=sys.stderr)
        return 2
    baseline_cmd = args.baseline_cmd
    default_echo = REPO / "build" / "release" / "bench_echo_client"
    if baseline_cmd is None and os.access(default_echo, os.X_OK):
        baseline_cmd = f"{default_echo} {{url}}"

    tmp = Path(tempfile.mkdtemp(prefix="ws-bench-"))
    server = Server()
    subjects = [Subject("tovra", lambda url, work: [args.tovra, "connect", "--no-update-check", "--token", "bench",
                                                      "--url", url, "--work-dir", work], tmp)]
    if baseline_cmd:
        def baseline_argv(url, work, cmd=baseline_cmd):
            argv = shlex.split(cmd)
            return [a.replace("{url}", url) for a in argv] if "{url}" in cmd else argv + [url]
        subjects.append(Subject("baseline", baseline_argv, tmp))
    else:
        print("no baseline client (build bench_echo_client or pass --baseline-cmd); showing tovra alone",
              file=sys.stderr)

    results: dict[str, dict[str, dict]] = {s.name: {} for s in subjects}
    message = big_request(args.big_type) if "memory" in phases else b""
    listing = tmp / "tovra-list-work" / "listing"  # inside the work directory of that run
    if "list_files" in phases:
        listing.parent.mkdir()
        print(f"making {LIST_FILES:,} files to list...", file=sys.stderr, flush=True)
        make_listing(listing)
    for phase in phases:
        if phase == "version":
            continue
        for s in subjects:
            if phase == "list_files":
                if s.name != "tovra":
                    continue  # the baseline only echoes the request
                print(f"running {phase} against {s.name}...", file=sys.stderr, flush=True)
                try:
                    results[s.name][phase] = list_files_memory(s, server, listing)
                except Exception as e:
                    print(f"  {phase} against {s.name} failed: {e!r} (log in {tmp})", file=sys.stderr)
                continue
            print(f"running {phase} against {s.name}...", file=sys.stderr, flush=True)
            try:
                if phase == "throughput":
                    results[s.name][phase] = throughput(s, server, args.seconds, args.inflight)
                elif phase == "latency":
                    results[s.name][phase] = latency(s, server, args.latency_count, 20.0)
                elif phase == "memory":
                    results[s.name][phase] = memory(s, server, args.big_type, message)
            except Exception as e:  # keep going: one failed phase should not hide the others
                print(f"  {phase} against {s.name} failed: {e!r} (log in {tmp})", file=sys.stderr)
    version = None
    if "version" in phases:
        print("timing `tovra version`...", file=sys.stderr, flush=True)
        version = (spawn_median_ms([args.tovra, "version"], args.version_runs),
                   spawn_median_ms(["/bin/true"], args.version_runs))

    def get(name, phase, key):
        return results.get(name, {}).get(phase, {}).get(key)

    rows = [
        ("(a) answers/s, %d in flight" % args.inflight, "throughput", "rate", 0),
        ("    client CPU per answer (µs)", "throughput", "cpu_per_answer_us", 2),
        ("    client CPU (cores busy)", "throughput", "client_cpu", 2),
        ("    bench server CPU (cores busy)", "throughput", "server_cpu", 2),
        ("(b) round trip p50 (µs)", "latency", "p50_us", 0),
        ("    round trip p99 (µs)", "latency", "p99_us", 0),
        ("(c) RSS idle after connect (MiB)", "memory", "idle_mib", 1),
        ("    peak RSS, 64 MiB %s (MiB)" % args.big_type, "memory", "peak_mib", 1),
        ("    RSS %gs after it (MiB)" % SETTLE, "memory", "after_mib", 1),
        ("(e) RSS idle before list_files (MiB)", "list_files", "idle_mib", 1),
        ("    list_files answer (MiB)", "list_files", "answer_mib", 1),
        ("    peak RSS during it (MiB)", "list_files", "peak_mib", 1),
        ("    peak above idle / answer size", "list_files", "peak_over_answer", 2),
        ("    RSS %gs after it (MiB)" % SETTLE, "list_files", "after_mib", 1),
    ]
    print()
    load = os.getloadavg()[0]
    print(f"load average {load:.1f} on {os.cpu_count()} CPUs"
          + ("; busy machine: compare CPU per answer rather than answers/s" if load > (os.cpu_count() or 1) else ""))
    print(f"{'metric':<44}{'tovra':>14}{'baseline':>14}{'ratio':>8}")
    for label, phase, key, digits in rows:
        if phase not in phases:
            continue
        a, b = get("tovra", phase, key), get("baseline", phase, key)
        print(f"{label:<44}{fmt(a, digits):>14}{fmt(b, digits):>14}{ratio(a, b):>8}")
    if version:
        print(f"{'(d) `tovra version` median (ms) vs /bin/true':<44}{fmt(version[0], 2):>14}"
              f"{fmt(version[1], 2):>14}{ratio(*version):>8}")
    print()
    for name in results:
        if "memory" in results[name]:
            print(f"{name} answered the 64 MiB request with: {results[name]['memory']['answer']}")
    if any(get(n, "throughput", "server_cpu") and get(n, "throughput", "server_cpu") > 0.9 for n in results):
        print("note: the bench server was nearly saturated; throughput may be understated", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
