#!/usr/bin/python3
"""Start-up cost: processor time (user + system) of `tovra version`.

Each binary named is run N times (default 500), the runs interleaved so
that both see the same machine; the processor time of every run is read
from wait4's resource usage, and the wall time alongside. The first binary
is the baseline: the others are given as a ratio to it.

    /usr/bin/python3 bench/startup_bench.py BASELINE CANDIDATE... [-n 500]

For example, a build linked another way against today's:
    /usr/bin/python3 bench/startup_bench.py /tmp/tovra-before build/release/tovra
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import time


def one_run(binary: str) -> tuple[float, float]:
    """Processor and wall seconds of one `BINARY version`."""
    start = time.perf_counter()
    proc = subprocess.Popen([binary, "version"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, close_fds=True)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{binary} version exited {proc.returncode}")
    return usage.ru_utime + usage.ru_stime, wall


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("-n", type=int, default=500)
    args = ap.parse_args()
    cpu: dict[str, list[float]] = {b: [] for b in args.binaries}
    wall: dict[str, list[float]] = {b: [] for b in args.binaries}
    for b in args.binaries:  # warm the page cache
        one_run(b)
    for _ in range(args.n):
        for b in args.binaries:
            c, w = one_run(b)
            cpu[b].append(c)
            wall[b].append(w)
    base = args.binaries[0]
    base_cpu = sum(cpu[base])
    for b in args.binaries:
        total = sum(cpu[b])
        print(f"{b}: processor {total * 1e3:.0f} ms over {args.n} runs "
              f"({total / args.n * 1e6:.0f} us a run, x{total / base_cpu:.2f} of the baseline), "
              f"wall median {statistics.median(wall[b]) * 1e3:.2f} ms, "
              f"size {os.path.getsize(b) / 1e6:.2f} MB")


if __name__ == "__main__":
    main()
