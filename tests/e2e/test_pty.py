"""Interactive terminals against the real binary: create, type, read,
resize, close, exit codes, error texts, the child's descriptors, the bound
on undelivered output, and sessions that live through a reconnect."""

import base64
import collections
import json
import os
import re
import socket
import time
from pathlib import Path

import pytest

from harness import (LOST, PING, Runner, WsServer, answer_text, clean_env, compact, error_answer,
                     ok_answer, sanitized)


class Terminals:
    """Talks to one runner connection, keeping answers by id and each
    session's events in arrival order."""

    def __init__(self, conn):
        self.conn = conn
        self.answers: dict[str, str] = {}
        self.events: dict[str, list[dict]] = collections.defaultdict(list)
        self.order: list[dict] = []
        self.n = 0

    def _pump(self, timeout: float) -> None:
        text = self.conn.recv(timeout=timeout, skip_pings=True)
        msg = json.loads(text)
        if "id" in msg:
            self.answers[msg["id"]] = text
        else:
            assert set(msg) == {"type", "payload"}, text[:200]
            self.events[msg["payload"]["session_id"]].append(msg)
            self.order.append(msg)

    def send(self, type_: str, payload) -> str:
        self.n += 1
        rid = f"{type_}-{self.n}"
        self.conn.send(compact({"id": rid, "type": type_, "payload": payload}))
        return rid

    def answer(self, rid: str, timeout: float = 10.0) -> str:
        deadline = time.monotonic() + timeout
        while rid not in self.answers:
            self._pump(max(deadline - time.monotonic(), 0.01))
        return self.answers.pop(rid)

    def call(self, type_: str, payload, timeout: float = 10.0) -> str:
        return self.answer(self.send(type_, payload), timeout)

    def ok(self, type_: str, payload, timeout: float = 10.0) -> None:
        rid = self.send(type_, payload)
        assert self.answer(rid, timeout) == ok_answer(rid, type_, {})

    def type(self, sid: str, text: str) -> None:
        self.ok("pty_input", {"session_id": sid, "data": base64.b64encode(text.encode()).decode()})

    def output(self, sid: str) -> bytes:
        return b"".join(base64.b64decode(e["payload"]["data"]) for e in self.events[sid] if e["type"] == "pty_output")

    def wait_output(self, sid: str, pattern: bytes, timeout: float = 10.0) -> re.Match:
        deadline = time.monotonic() + timeout
        while not (m := re.search(pattern, self.output(sid))):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {pattern!r} from {sid}; got {self.output(sid)[-500:]!r}")
            self._pump(left)
        return m

    def expect_no_event(self, sid: str, duration: float) -> None:
        before = len(self.events[sid])
        deadline = time.monotonic() + duration
        while (left := deadline - time.monotonic()) > 0:
            try:
                self._pump(left)
            except AssertionError:
                break
        assert len(self.events[sid]) == before, self.events[sid][before:]

    def wait_exit(self, sid: str, timeout: float = 10.0) -> int:
        deadline = time.monotonic() + timeout
        while not any(e["type"] == "pty_exit" for e in self.events[sid]):
            self._pump(max(deadline - time.monotonic(), 0.01))
        exits = [i for i, e in enumerate(self.events[sid]) if e["type"] == "pty_exit"]
        assert exits == [len(self.events[sid]) - 1], "pty_exit must come once, after all output"
        return self.events[sid][-1]["payload"]["exit_code"]


def start(tovra_bin: str, server: WsServer, base: Path, env: dict | None = None) -> tuple[Runner, Terminals, dict]:
    home, work = base / "home", base / "work"
    home.mkdir(exist_ok=True)
    work.mkdir(exist_ok=True)
    argv = [tovra_bin, "connect", "--no-update-check", "--token", "t", "--url", server.url(),
            "--work-dir", str(work.resolve())]
    runner = Runner(argv, clean_env(str(home), {"SHELL": "/bin/sh", **(env or {})}))
    conn = server.next_conn(timeout=10)
    info = json.loads(conn.recv(timeout=5))
    runner.wait_connected()
    return runner, Terminals(conn), info


@pytest.fixture(scope="module")
def term(tovra_bin, tmp_path_factory):
    """One runner for the module's request tests (SHELL=/bin/sh)."""
    base = tmp_path_factory.mktemp("pty")
    server = WsServer().start()
    runner, t, _ = start(tovra_bin, server, base)
    t.runner = runner
    t.work = (base / "work").resolve()
    try:
        yield t
    finally:
        runner.kill()
        server.stop()


def children(ppid: int) -> dict[int, list[str]]:
    """The live processes whose parent is ``ppid``: pid -> argv."""
    out = {}
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            stat = (d / "stat").read_text()
            argv = (d / "cmdline").read_bytes().split(b"\0")[:-1]
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if int(fields[1]) == ppid and fields[0] != "Z":
            out[int(d.name)] = [a.decode() for a in argv]
    return out


def child_running(ppid: int, argv: list[str], timeout: float = 5.0) -> int:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid, a in children(ppid).items():
            if a == argv:
                return pid
        time.sleep(0.02)
    raise AssertionError(f"no child {argv} of {ppid}")


@pytest.fixture(scope="module")
def live(term):
    term.ok("pty_create", {"session_id": "live", "command": "sleep", "args": ["303"]})
    return "live"


# --------------------------------------------------------------------------


def test_shell_session_types_reads_and_ends(term):
    rid = term.send("pty_create", {"session_id": "sh1"})
    assert term.answer(rid) == ok_answer(rid, "pty_create", {})
    term.type("sh1", "echo $((6*7))x; tty\n")
    m = term.wait_output("sh1", rb"42x\r\n(/dev/pts/\d+)\r\n")
    term.type("sh1", "exit 0\n")
    assert term.wait_exit("sh1") == 0
    assert term.call("pty_input", {"session_id": "sh1", "data": ""}).endswith(
        '"payload":{"error":"session sh1 not found"},"success":false,"type":"pty_input_result"}')
    assert m.group(1).startswith(b"/dev/pts/")


@pytest.mark.parametrize("payload, output", [
    ({"args": ["-c", "echo via-shell"]}, b"via-shell\r\n"),
    ({"command": None, "args": ["-c", "echo null-command"]}, b"null-command\r\n"),
    ({"command": "", "args": ["-c", "echo empty-command"]}, b"empty-command\r\n"),
    ({"command": "printf", "args": ["%s|%s", "a b", ""]}, b"a b|"),
    ({"command": "pwd"}, None),  # the work directory
])
def test_program_choice_and_arguments(term, payload, output):
    sid = f"prog-{term.n}"
    term.ok("pty_create", {"session_id": sid, **payload})
    assert term.wait_exit(sid) == 0
    assert term.output(sid) == (output if output is not None else str(term.work).encode() + b"\r\n")


@pytest.mark.parametrize("script, code", [
    ("printf done", 0),
    ("exit 3", 1),
    ("kill -9 $$", 1),
])
def test_exit_codes_follow_all_output(term, script, code):
    sid = f"exit-{term.n}"
    term.ok("pty_create", {"session_id": sid, "command": "sh", "args": ["-c", script]})
    assert term.wait_exit(sid) == code
    if script.startswith("printf"):
        assert term.output(sid) == b"done"


def test_size_at_creation_and_after_resize(term):
    term.ok("pty_create", {"session_id": "size-default", "command": "stty", "args": ["size"]})
    term.ok("pty_create", {"session_id": "size-given", "command": "stty", "args": ["size"], "cols": 100, "rows": 30})
    assert term.wait_exit("size-default") == 0 and term.output("size-default") == b"24 80\r\n"
    assert term.wait_exit("size-given") == 0 and term.output("size-given") == b"30 100\r\n"

    term.ok("pty_create", {"session_id": "size-sh", "command": "sh"})
    term.ok("pty_resize", {"session_id": "size-sh", "cols": 123, "rows": 45})
    term.type("size-sh", "stty size; exit\n")
    term.wait_output("size-sh", rb"45 123\r\n")
    assert term.wait_exit("size-sh") == 0


def test_close_ends_the_program_even_one_that_ignores_hangups(term):
    term.ok("pty_create", {"session_id": "c1", "command": "sleep", "args": ["301"]})
    term.ok("pty_create", {"session_id": "c2", "command": "sh", "args": ["-c", "trap '' HUP; echo ready; exec sleep 302"]})
    term.wait_output("c2", rb"ready")
    for sid in ("c1", "c2"):
        started = time.monotonic()
        term.ok("pty_close", {"session_id": sid})
        assert time.monotonic() - started < 2
        assert term.wait_exit(sid) == 1
    assert not any(a[:2] == ["sleep", "301"] or a[:2] == ["sleep", "302"] for a in children(term.runner.proc.pid).values())


@pytest.mark.parametrize("type_, payload, error", [
    ("pty_create", {"session_id": "live"}, "session live already exists"),
    ("pty_create", {"session_id": "x1", "command": "no-such-program-7"},
     "spawn pty: Unable to spawn no-such-program-7 because it doesn't exist on the filesystem and was not found in PATH"),
    ("pty_create", {"session_id": "x2", "command": "./missing.sh"},
     "spawn pty: Unable to spawn ./missing.sh because it doesn't exist on the filesystem"),
    ("pty_create", {"session_id": "x3", "command": "/etc/passwd"}, "spawn pty: Permission denied (os error 13)"),
    ("pty_create", {"command": "sh"}, "missing field `session_id`"),
    ("pty_input", {"session_id": "nope", "data": ""}, "session nope not found"),
    ("pty_input", {"session_id": "live", "data": "!!!!"}, "decode input: Invalid symbol 33, offset 0."),
    ("pty_input", {"session_id": "live", "data": "QQ"}, "decode input: Invalid padding"),
    ("pty_input", {"session_id": "live", "data": "Q"}, "decode input: Invalid input length: 1"),
    ("pty_input", {"session_id": "live", "data": "QR=="}, "decode input: Invalid last symbol 82, offset 1."),
    ("pty_input", {"session_id": "live"}, "missing field `data`"),
    ("pty_resize", {"session_id": "nope", "cols": 1, "rows": 1}, "session nope not found"),
    ("pty_resize", {"session_id": "live", "cols": 1}, "missing field `rows`"),
    ("pty_close", {"session_id": "nope"}, "session nope not found"),
])
def test_error_texts(term, live, type_, payload, error):
    rid = term.send(type_, payload)
    assert term.answer(rid) == error_answer(rid, type_, error)


def test_empty_input_and_resize_to_zero_succeed(term):
    term.ok("pty_create", {"session_id": "z", "command": "sh"})
    term.ok("pty_input", {"session_id": "z", "data": ""})
    term.ok("pty_resize", {"session_id": "z", "cols": 0, "rows": 0})
    term.type("z", "stty size; exit\n")
    term.wait_output("z", rb"0 0\r\n")
    assert term.wait_exit("z") == 0


def test_child_has_only_its_terminal_in_a_session_of_its_own(term):
    term.ok("pty_create", {"session_id": "fd1", "command": "sleep", "args": ["311"]})
    term.ok("pty_create", {"session_id": "fd2", "command": "sleep", "args": ["312"]})
    ttys = set()
    for argv in (["sleep", "311"], ["sleep", "312"]):
        pid = child_running(term.runner.proc.pid, argv)
        fds = {int(n): os.readlink(f"/proc/{pid}/fd/{n}") for n in os.listdir(f"/proc/{pid}/fd")}
        assert sorted(fds) == [0, 1, 2], fds
        assert len(set(fds.values())) == 1 and fds[0].startswith("/dev/pts/"), fds
        ttys.add(fds[0])
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        session, tty_nr, tpgid = int(fields[3]), int(fields[4]), int(fields[5])
        assert session == pid and tpgid == pid, "a session leader in the terminal's foreground"
        assert tty_nr == os.stat(fds[0]).st_rdev, "the slave is its controlling terminal"
    assert len(ttys) == 2
    for sid in ("fd1", "fd2"):
        term.ok("pty_close", {"session_id": sid})
        assert term.wait_exit(sid) == 1


def test_overlapping_creates_of_one_id_start_one_program(term):
    a = term.send("pty_create", {"session_id": "twin", "command": "sleep", "args": ["321"]})
    b = term.send("pty_create", {"session_id": "twin", "command": "sleep", "args": ["321"]})
    answers = sorted([term.answer(a), term.answer(b)])
    assert sorted(json.loads(x)["success"] for x in answers) == [False, True]
    lost = next(x for x in answers if '"success":false' in x)
    assert json.loads(lost)["payload"] == {"error": "session twin already exists"}
    time.sleep(0.3)
    assert [a for a in children(term.runner.proc.pid).values() if a == ["sleep", "321"]] == [["sleep", "321"]]
    term.ok("pty_close", {"session_id": "twin"})
    assert term.wait_exit("twin") == 1


def test_close_hangs_up_the_terminal_and_a_new_session_of_the_id_hears_nothing_of_the_old(term):
    # A background job that ignores the hangup writes a marker until its
    # terminal is gone: close must take the terminal from it.
    term.ok("pty_create", {"session_id": "re", "command": "sh", "args": ["-c",
            "trap '' HUP; (while echo MARK; do sleep 0.05; done) & echo up; exec sleep 331"]})
    term.wait_output("re", rb"up")
    term.ok("pty_close", {"session_id": "re"})
    assert term.wait_exit("re", timeout=5) == 1
    term.events.pop("re")  # the first session's stream, ended by its exit

    term.ok("pty_create", {"session_id": "re", "command": "cat"})
    term.type("re", "still here\n")
    time.sleep(0.5)  # the job would have written ten markers by now
    term.ok("pty_close", {"session_id": "re"})
    assert term.wait_exit("re") == 1  # once, after all its output
    new = term.events["re"]
    output = b"".join(base64.b64decode(e["payload"]["data"]) for e in new if e["type"] == "pty_output")
    assert output == b"still here\r\nstill here\r\n"
    term.expect_no_event("re", 0.3)


# --------------------------------------------------------------------------
# Runners of their own: disconnects


def lose_connection(server: WsServer, runner: Runner, t: Terminals) -> None:
    """Drops the connection and refuses new ones until ``server.reject`` is reset."""
    server.reject = 503
    t.conn.abort()
    runner.wait_line(lambda line: line.startswith(LOST), timeout=10)


def reconnect(server: WsServer, runner: Runner) -> tuple[Terminals, dict]:
    server.reject = None
    conn = server.next_conn(timeout=30)
    info = json.loads(conn.recv(timeout=5))
    return Terminals(conn), info


@pytest.mark.deadline(120)
def test_sessions_live_through_a_reconnect_and_output_waits_for_it(tovra_bin, tmp_path):
    server = WsServer().start()
    runner, t, info = start(tovra_bin, server, tmp_path)
    try:
        assert "pty_sessions" not in info["payload"]
        t.ok("pty_create", {"session_id": "keep", "command": "sleep", "args": ["341"]})
        t.ok("pty_create", {"session_id": "burst", "command": "sh",
                            "args": ["-c", "while [ ! -e go ]; do sleep 0.05; done; seq 1 20000; echo END; touch done"]})
        lose_connection(server, runner, t)
        work = tmp_path / "work"
        (work / "go").touch()
        deadline = time.monotonic() + 30
        while not (work / "done").exists():
            assert time.monotonic() < deadline, "the program did not finish while disconnected"
            time.sleep(0.05)

        t2, info2 = reconnect(server, runner)
        assert sorted(info2["payload"]["pty_sessions"]) == ["keep"]
        assert t2.wait_exit("burst", timeout=30) == 0
        expected = "".join(f"{i}\r\n" for i in range(1, 20001)).encode() + b"END\r\n"
        assert t2.output("burst") == expected
        t2.ok("pty_close", {"session_id": "keep"})
        assert t2.wait_exit("keep") == 1
    finally:
        runner.kill()
        server.stop()


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


@pytest.mark.deadline(180)
def test_undelivered_output_is_bounded_and_nothing_is_dropped(tovra_bin, tmp_path):
    lines = 1_600_000  # 16 MB, four times what a session may hold undelivered
    server = WsServer().start()
    runner, t, _ = start(tovra_bin, server, tmp_path)
    try:
        t.ok("pty_create", {"session_id": "flood", "command": "sh", "args": ["-c",
             f"while [ ! -e go ]; do sleep 0.05; done; seq -w 0 {lines - 1}; touch done"]})
        lose_connection(server, runner, t)
        rss_before = rss_kib(runner.proc.pid)
        work = tmp_path / "work"
        (work / "go").touch()
        time.sleep(4)
        assert not (work / "done").exists(), "the runner read on without bound while nobody took its output"
        grown = rss_kib(runner.proc.pid) - rss_before
        if not sanitized(tovra_bin):
            assert grown < 24 * 1024, f"resident memory grew by {grown} KiB while disconnected"

        t2, _ = reconnect(server, runner)
        assert t2.wait_exit("flood", timeout=120) == 0
        out = t2.output("flood")
        assert out == "".join(f"{i:07d}\r\n" for i in range(lines)).encode()
        assert (work / "done").exists()
    finally:
        runner.kill()
        server.stop()


# --------------------------------------------------------------------------
# A drop in the middle of a flood


GENERATOR = r"""
import os, sys, time, tty
tty.setraw(0)  # the bytes as written: no "\r\n" for "\n", no echo
while not os.path.exists("go"):
    time.sleep(0.05)
out = os.fdopen(1, "wb", buffering=0)
for start in range(0, LINES, 10000):
    if start == PAUSE_AT:  # the test stops reading first
        while not os.path.exists("go2"):
            time.sleep(0.05)
    out.write(b"".join(b"%09d%s\n" % (i, b"." * 90) for i in range(start, min(start + 10000, LINES))))
out.write(b"END\n")
line = sys.stdin.readline()
out.write(b"got:" + line.encode())
"""


def source_stream(lines: int) -> bytes:
    return b"".join(b"%09d%s\n" % (i, b"." * 90) for i in range(lines)) + b"END\n"


def runner_socket_sndbuf(pid: int, local_port: int) -> int:
    """SO_SNDBUF of the runner's socket whose local port is ``local_port``,
    read through a copy of its descriptor (pidfd_getfd). The runner's
    descriptors are open to root only (it is not dumpable): for anyone else,
    the most the system lets a TCP socket's send buffer grow to (the runner
    does not set it)."""
    import ctypes
    import socket as socketmod
    if not os.access(f"/proc/{pid}/fd", os.R_OK | os.X_OK):
        tcp_wmem = Path("/proc/sys/net/ipv4/tcp_wmem").read_text().split()
        return int(tcp_wmem[2])
    inodes = set()
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            fields = row.split()
            if int(fields[1].split(":")[1], 16) == local_port:
                inodes.add(fields[9])
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{name}")
            except FileNotFoundError:
                continue
            if target.startswith("socket:[") and target[8:-1] in inodes:
                fd = libc.syscall(438, pidfd, int(name), 0)  # pidfd_getfd
                assert fd >= 0, os.strerror(ctypes.get_errno())
                with socketmod.socket(fileno=fd) as s:
                    return s.getsockopt(socketmod.SOL_SOCKET, socketmod.SO_SNDBUF)
    finally:
        os.close(pidfd)
    raise AssertionError(f"no socket of {pid} on port {local_port}")


def pump_until(t: Terminals, sid: str, done, timeout: float) -> None:
    """Pumps until ``done(total, tail)`` holds for the session's output so
    far: its length, and its last few bytes (decoding each event once)."""
    deadline = time.monotonic() + timeout
    total, k, tail = 0, 0, b""
    while True:
        events = t.events[sid]
        while k < len(events):
            if events[k]["type"] == "pty_output":
                data = base64.b64decode(events[k]["payload"]["data"])
                total += len(data)
                tail = (tail + data)[-64:]
            k += 1
        if done(total, tail):
            return
        t._pump(max(deadline - time.monotonic(), 0.01))


def drain_until_closed(t: Terminals) -> None:
    while True:
        try:
            t._pump(5)
        except AssertionError as e:
            assert "connection closed" in str(e), e
            return


@pytest.mark.deadline(300)
def test_a_drop_loses_at_most_what_the_sockets_held(tovra_bin, tmp_path):
    """50 MB through a terminal; the server stops reading, then resets the
    connection. The runner keeps what it had not handed to the socket and
    sends it over the next connection: the stream arrives whole but for one
    gap no larger than the socket buffers that held it, and the session
    still takes input."""
    lines = 500_000  # 50 MB
    source = source_stream(lines)
    server = WsServer().start()
    runner, t, _ = start(tovra_bin, server, tmp_path, env={"TOVRA_LOG": "info"})
    try:
        # The first 10 MB, then a pause until this server has stopped
        # reading, so that the rest backs up in the runner whatever the load.
        generator = GENERATOR.replace("LINES", str(lines)).replace("PAUSE_AT", "100_000")
        (tmp_path / "work" / "gen.py").write_text(generator)
        t.ok("pty_create", {"session_id": "flood", "command": "/usr/bin/python3", "args": ["gen.py"]})
        (tmp_path / "work" / "go").touch()
        pump_until(t, "flood", lambda total, _: total >= 10_000_000, timeout=60)
        t.conn.stop_reading()
        (tmp_path / "work" / "go2").touch()
        time.sleep(2)
        # What the sockets and this server's reader held at the reset.
        ws = t.conn.ws
        runner_port = ws.remote_address[1]
        held = runner_socket_sndbuf(runner.proc.pid, runner_port)
        held += ws.transport.get_extra_info("socket").getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
        held += len(ws.reader._buffer)
        server.reject = 503
        dropped_at = time.monotonic()
        t.conn.abort()
        runner.wait_line(lambda line: line.startswith(LOST), timeout=10)
        drain_until_closed(t)
        before = t.output("flood")

        t2, _ = reconnect(server, runner)
        try:
            pump_until(t2, "flood", lambda total, _: total > 0, timeout=30)
        except AssertionError:
            print("\n".join(runner.texts()))
            raise
        resumed_after = time.monotonic() - dropped_at
        pump_until(t2, "flood", lambda _, tail: tail.endswith(b"END\n"), timeout=120)
        t2.type("flood", "still here\n")
        assert t2.wait_exit("flood", timeout=30) == 0
        after = t2.output("flood")
        assert after.endswith(b"END\ngot:still here\n"), after[-100:]
        got = before + after[:-len(b"got:still here\n")]

        # One contiguous gap, at most what the sockets held.
        same = 0
        step = 1 << 20
        while same < len(got) and got[same:same + step] == source[same:same + step]:
            same += step
        while same < len(got) and got[same] == source[same]:
            same += 1
        gap = len(source) - len(got)
        assert gap >= 0, "output arrived twice"
        assert got[same:] == source[same + gap:], "more than one gap, or output out of order"
        assert gap <= held, f"lost {gap:,} bytes; the sockets held at most {held:,}"
        taken_back = [l for l in runner.texts() if "not written" in l]
        print(f"\nlost {gap:,} of at most {held:,} bytes; resumed {resumed_after:.2f}s after the reset; "
              f"{taken_back}")
    finally:
        runner.kill()
        server.stop()


def test_commands_and_terminals_do_not_see_the_runner_token(tovra_bin, tmp_path):
    """A token taken from the environment reaches the server, and no child."""
    secret = "tok-3f9c1e-for-the-server-only"
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    server = WsServer().start()
    argv = [tovra_bin, "connect", "--no-update-check", "--url", server.url(), "--work-dir", str(work.resolve())]
    runner = Runner(argv, clean_env(str(home), {"SHELL": "/bin/sh", "TOVRA_RUNNER_TOKEN": secret,
                                                "TOVRA_E2E_MARK": "kept"}))
    try:
        conn = server.next_conn(timeout=10)
        assert f"token={secret}" in conn.path
        conn.recv(timeout=5)  # info
        runner.wait_connected()
        t = Terminals(conn)
        stdout = json.loads(t.call("exec", {"command": "env"}))["payload"]["stdout"]
        assert "TOVRA_E2E_MARK=kept" in stdout and secret not in stdout
        t.ok("pty_create", {"session_id": "env", "command": "env"})
        assert t.wait_exit("env") == 0
        assert b"TOVRA_E2E_MARK=kept" in t.output("env") and secret.encode() not in t.output("env")
    finally:
        runner.kill()
        server.stop()
