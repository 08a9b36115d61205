#!/usr/bin/python3
"""What a request's path text costs: a path of `m/` followed by `./`
repeated, against a directory `m` of 1,000 files. Each case runs on a fresh
runner, so that its peak (VmHWM) is that request's alone.

Printed per case, for this build and, with --before, an older one in the
same run: the answer's size, the time to the answer, and the runner's peak
resident memory above what it held once connected.

    /usr/bin/python3 bench/path_bench.py --tovra build/release/tovra \\
        --before /path/to/old/tovra

Only 127.0.0.1 is used; every request has a time limit (120 s).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from harness import Runner, WsServer, clean_env  # noqa: E402


def status_kib(pid: int, field: str) -> int:
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def run_case(tovra: str, base: Path, type_: str, payload: dict) -> tuple[int, float, float]:
    server = WsServer().start()
    argv = [tovra, "connect", "--no-update-check", "--token", "bench", "--url", server.url(),
            "--work-dir", str(base / "work")]
    runner = Runner(argv, clean_env(str(base / "home")))
    try:
        conn = server.next_conn(timeout=10)
        conn.recv(timeout=5)  # info
        runner.wait_connected()
        time.sleep(0.3)
        idle = status_kib(runner.proc.pid, "VmRSS")
        t0 = time.monotonic()
        conn.send({"id": "1", "type": type_, "payload": payload})
        while True:
            text = conn.recv(timeout=120, skip_pings=True)
            if json.loads(text).get("id") == "1":
                break
        took = time.monotonic() - t0
        peak = status_kib(runner.proc.pid, "VmHWM")
        return len(text), took, (peak - idle) / 1024
    finally:
        runner.kill()
        server.stop()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--tovra", default="build/release/tovra")
    ap.add_argument("--before", help="an older tovra to measure in the same run")
    ap.add_argument("--repeats", type=int, default=100_000, help="how many './' after 'm/'")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        base = Path(tmp)
        (base / "home").mkdir()
        (base / "work" / "m").mkdir(parents=True)
        for i in range(1000):
            (base / "work" / "m" / f"f{i}").touch()
        path = "m/" + "./" * args.repeats
        cases = [("find_files", {"root": path, "pattern": "*"}),
                 ("list_files", {"path": path}),
                 ("search_in_files", {"root": path, "pattern": "x"}),
                 ("read_file", {"path": path + "f1"})]
        builds = [("this build", args.tovra)] + ([("before", args.before)] if args.before else [])
        print(f"path of {len(path):,} bytes")
        print(f"{'request':<16} {'build':<11} {'answer bytes':>14} {'seconds':>8} {'peak MiB':>9}")
        for type_, payload in cases:
            for name, binary in builds:
                size, took, peak = run_case(os.path.abspath(binary), base, type_, payload)
                print(f"{type_:<16} {name:<11} {size:>14,} {took:>8.2f} {peak:>9.1f}", flush=True)


if __name__ == "__main__":
    main()
