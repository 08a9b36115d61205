#!/usr/bin/python3
"""Typing speed and long input, against a baseline in the same run.

X11 (the default): the "type" action of 1,000 distinct CJK ideographs (more
than the server has spare keys, so keys are bound again and again) against
`xdotool type` of the same text, both into the same xterm. The runner is on
a private Xvfb (-displayfd picks a free display) with openbox.

Wayland (--wayland, headless sway): the "type" action of 2,000 mixed
characters (ASCII, capitals, a few outside ASCII) against `wtype` of the
same text, both into the same GTK text view; then, for the runner alone,
20,000 mixed characters into a GTK text view kept busy half of the time and
into foot (when installed), and a 10,000-line scroll: whether all arrived
exact and the application stayed connected.

Each speed is characters per second from the start of the typing until the
last character has arrived (in the terminal, a program copies what it reads,
raw, to a file), and how many arrived as sent. The runner is the real
binary, connected to a local service (tests/e2e/harness.py).

    /usr/bin/python3 bench/type_bench.py [--tovra build/release/tovra] [--wayland]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from conftest import SharedRunner  # noqa: E402
from harness import DESKTOP_VARS, Runner, WsServer  # noqa: E402

sys.path.insert(0, str(REPO / "bench"))
from screenshot_bench import stop_all  # noqa: E402

TEXT = "".join(chr(0x4E00 + 7 * i) for i in range(1000))  # the e2e test's text
RAW_COPY = """
import os, sys, tty
tty.setraw(0)
out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
while data := os.read(0, 65536):
    os.write(out, data)
"""


def start_screen(procs: list[subprocess.Popen]) -> dict[str, str]:
    r, w = os.pipe()
    procs.append(subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
         "-noreset"], pass_fds=(w,), stderr=subprocess.DEVNULL))
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            sys.exit("Xvfb did not start")
        number += chunk
    os.close(r)
    env = {k: v for k, v in os.environ.items() if k not in DESKTOP_VARS}
    env["DISPLAY"] = ":" + number.decode().strip()
    procs.append(subprocess.Popen(["openbox"], env=env, stderr=subprocess.DEVNULL))
    time.sleep(0.5)
    return env


def arrival(out: Path, start: int, count: int, began: float, limit: float) -> tuple[float, str]:
    """Seconds from `began` until `count` characters past byte `start` have
    arrived (or nothing more came for 3 s), and what arrived."""
    last, last_change = b"", time.monotonic()
    while time.monotonic() - began < limit:
        data = out.read_bytes()[start:]
        if data != last:
            last, last_change = data, time.monotonic()
        text = data.decode(errors="replace")
        if len(text) >= count or time.monotonic() - last_change > 3:
            break
        time.sleep(0.01)
    return last_change - began, last.decode(errors="replace")


def mixed_text(length: int, seed: int = 24) -> str:
    import random
    alphabet = ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?-_()[]{}"
                "\"'/\\@#$%^&*+=<>|~`\nüößéàçÀ€—…äÄ")
    rng = random.Random(seed)
    return "".join(rng.choice(alphabet) for _ in range(length))


def wayland_main(args) -> None:
    from sway_session import Sway
    from test_computer_wayland import runner_on
    from test_computer_wayland_input import TextWindow

    for tool in ("sway", "wtype"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (scripts/setup.sh installs it)")
    rows = []
    sway = Sway()
    tmp = Path(tempfile.mkdtemp(prefix="tovra-type-bench-"))
    try:
        window = TextWindow(sway)
        with runner_on(str(args.tovra), tmp / "runner", sway) as shared:
            def typed(text: str, send, window: TextWindow) -> tuple[float, str]:
                window.ask("clear")
                began = time.monotonic()
                try:
                    send(text)
                    window.wait_length(len(text), timeout=600)
                    return time.monotonic() - began, window.ask("text")["text"]
                except AssertionError:  # the window lost its connection
                    return time.monotonic() - began, ""

            def tovra(text: str) -> None:
                _, answer = shared.call("computer_action", {"action": "type", "text": text}, 600)
                assert json.loads(answer)["success"], answer[:300]

            def wtype(text: str) -> None:
                subprocess.run(["wtype", text], env=sway.env, check=True, timeout=600)

            speed = mixed_text(2000)
            tovra_s, tovra_text = typed(speed, tovra, window)
            wtype_s, wtype_text = typed(speed, wtype, window)
            print(f"\nTyping {len(speed)} mixed characters into a GTK text view (characters a "
                  "second until the last arrived; ratio = tovra's speed / wtype's)")
            print(f"  {'':10}{'chars/s':>9}{'seconds':>9}{'exact':>7}")
            for name, secs, text in [("tovra", tovra_s, tovra_text),
                                     ("wtype", wtype_s, wtype_text)]:
                print(f"  {name:10}{len(speed) / secs:9.1f}{secs:9.2f}{str(text == speed):>7}")
            print(f"  ratio {wtype_s / tovra_s:.2f}")
            window.proc.terminate()
            window.proc.wait(5)

            long_text = mixed_text(20000, seed=20)
            busy = TextWindow(sway, busy_ms=50)
            secs, text = typed(long_text, tovra, busy)
            rows.append(("GTK text view, busy 50%", secs, text == long_text,
                         busy.proc.poll() is None))
            _, answer = shared.call("computer_action", {"action": "scroll", "scroll_y": 10000},
                                    600)
            rows.append(("scroll 10,000 lines, GTK", 0.0, json.loads(answer)["success"],
                         busy.proc.poll() is None))
            busy.proc.terminate()
            busy.proc.wait(5)
            if shutil.which("foot"):
                out = tmp / "typed"
                foot = sway.spawn(["foot", "-e", sys.executable, "-c", RAW_COPY, str(out)])
                while not out.exists():
                    time.sleep(0.1)
                time.sleep(0.5)
                began = time.monotonic()
                tovra(long_text)
                arrived_s, got = arrival(out, 0, len(long_text), began, 600)
                rows.append(("foot", arrived_s, got == long_text.replace("\n", "\r"),
                             foot.poll() is None))
    finally:
        sway.stop()
    print(f"\n20,000 mixed characters typed by tovra, then a scroll")
    print(f"  {'':26}{'seconds':>9}{'chars/s':>9}{'exact':>7}{'connected':>11}")
    for name, secs, exact, alive in rows:
        rate = f"{20000 / secs:9.1f}" if secs else f"{'':9}"
        print(f"  {name:26}{secs:9.2f}{rate}{str(exact):>7}{str(alive):>11}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tovra", type=Path, default=REPO / "build" / "release" / "tovra")
    parser.add_argument("--wayland", action="store_true", help="on a headless sway")
    args = parser.parse_args()
    if args.wayland:
        wayland_main(args)
        return
    for tool in ("Xvfb", "openbox", "xterm", "xdotool"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (scripts/setup.sh installs it)")
    procs: list[subprocess.Popen] = []
    server = WsServer().start()
    runner = None
    try:
        env = start_screen(procs)
        tmp = Path(tempfile.mkdtemp(prefix="tovra-type-bench-"))
        out = tmp / "typed"
        procs.append(subprocess.Popen(
            ["xterm", "-u8", "-geometry", "80x24+0+0", "-e", sys.executable, "-c", RAW_COPY,
             str(out)], env={**env, "LANG": "C.UTF-8"}, stderr=subprocess.DEVNULL))
        while not out.exists():
            time.sleep(0.1)
        (tmp / "work").mkdir()
        runner = Runner([str(args.tovra), "connect", "--no-update-check", "--token", "t",
                         "--url", server.url(), "--work-dir", str(tmp / "work")],
                        {**env, "HOME": str(tmp)})
        conn = server.next_conn(timeout=10)
        conn.recv(timeout=10)  # info
        runner.wait_connected()
        shared = SharedRunner(server, runner, conn, tmp / "work")
        shared.call("computer_action", {"action": "left_click", "coordinate": [200, 150]})
        time.sleep(1)

        began = time.monotonic()
        _, answer = shared.call("computer_action", {"action": "type", "text": TEXT}, 300)
        assert json.loads(answer)["success"], answer[:300]
        tovra_s, tovra_text = arrival(out, 0, len(TEXT), began, 300)
        time.sleep(3)  # tovra's spare keys given back

        start = out.stat().st_size
        began = time.monotonic()
        subprocess.run(["xdotool", "type", TEXT], env=env, check=True, timeout=600)
        xdotool_s, xdotool_text = arrival(out, start, len(TEXT), began, 600)
    finally:
        if runner:
            runner.kill()
        server.stop()
        stop_all(procs)

    def first_wrong(text: str) -> str:
        wrong = next((i for i, (a, b) in enumerate(zip(text, TEXT)) if a != b), None)
        if wrong is None and len(text) < len(TEXT):
            wrong = len(text)
        return "none" if wrong is None else str(wrong)

    print(f"\nTyping {len(TEXT)} distinct CJK ideographs into xterm (characters a second "
          "until the last arrived; ratio = tovra's / xdotool's)")
    print(f"  {'':10}{'chars/s':>9}{'seconds':>9}{'arrived':>9}{'first wrong':>13}")
    for name, secs, text in [("tovra", tovra_s, tovra_text), ("xdotool", xdotool_s, xdotool_text)]:
        print(f"  {name:10}{len(TEXT) / secs:9.1f}{secs:9.2f}{len(text):9}{first_wrong(text):>13}")
    print(f"  ratio {xdotool_s / tovra_s:.2f}")


if __name__ == "__main__":
    main()
