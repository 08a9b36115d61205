"""The runner token leaves no trace that a program started by the runner
could read: not in the runner's environment block or arguments as /proc and
ps show them, and the runner's memory is closed to its own user's programs
(not dumpable) while the programs it starts are not."""

import json
import subprocess

from harness import BIN_EMULATED, Runner, WsServer, clean_env
from test_pty import Terminals

ARG_TOKEN = "tok-argv-7c1d93e0-secret"
ENV_TOKEN = "tok-env-52b8a4f1-secret"

DUMPABLE = "python3 -c 'import ctypes; print(ctypes.CDLL(None).prctl(3, 0, 0, 0, 0))'"


def test_children_find_the_token_nowhere(tovra_bin, tmp_path):
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    server = WsServer().start()
    # The token on the command line wins; the one in the environment is
    # just as secret.
    argv = [tovra_bin, "connect", "--no-update-check", "--token", ARG_TOKEN,
            "--url", server.url(), "--work-dir", str(work.resolve())]
    runner = Runner(argv, clean_env(str(home), {"SHELL": "/bin/sh", "TOVRA_RUNNER_TOKEN": ENV_TOKEN}))
    try:
        conn = server.next_conn(timeout=10)
        assert f"token={ARG_TOKEN}" in conn.path
        conn.recv(timeout=5)  # info
        runner.wait_connected()
        t = Terminals(conn)

        def run(command: str) -> str:
            result = json.loads(t.call("exec", {"command": command}))["payload"]
            assert result["exit_code"] == 0, result
            return result["stdout"]

        # Closed to the user's programs, unless they run as root.
        environ = run("tr '\\0' '\\n' < /proc/$PPID/environ 2>/dev/null || echo closed")
        cmdline = run("tr '\\0' ' ' < /proc/$PPID/cmdline")
        ps = run("ps -ww -o args= -p $PPID; ps e -ww -o args= -p $PPID")
        assert environ == "closed\n" or ("HOME=" in environ and "TOVRA_RUNNER_TOKEN=" in environ)
        assert "connect" in cmdline and "--token" in cmdline and "connect" in ps
        # Under an emulator the process the system shows is the emulator,
        # with its own copies of the arguments and environment, which the
        # emulated runner cannot reach.
        if not BIN_EMULATED:
            for seen in (environ, cmdline, ps):
                assert ARG_TOKEN not in seen and ENV_TOKEN not in seen, seen
            # What the runner itself shows, from outside as well.
            with open(f"/proc/{runner.proc.pid}/cmdline", "rb") as f:
                assert ARG_TOKEN.encode() not in f.read()
            shown = subprocess.run(["ps", "e", "-ww", "-o", "args=", "-p", str(runner.proc.pid)],
                                   capture_output=True, text=True).stdout
            assert "connect" in shown and ARG_TOKEN not in shown and ENV_TOKEN not in shown

        # The runner is not dumpable; what it starts is (the flag resets on exec).
        assert run(DUMPABLE) == "1\n"
        t.ok("pty_create", {"session_id": "d", "command": "/bin/sh", "args": ["-c", DUMPABLE]})
        t.wait_output("d", rb"^1\r\n")

        # The token still reaches the server on the next connection.
        conn.abort()
        again = server.next_conn(timeout=10)
        assert f"token={ARG_TOKEN}" in again.path
    finally:
        runner.kill()
        server.stop()
