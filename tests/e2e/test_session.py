"""The command line, and one session from dial to end: handshake, ends of a
connection, failed attempts and the waits between them."""

import os
import re
import socket
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

import pytest
import websockets.exceptions

from harness import (
    LOST,
    OP_CONT,
    OP_TEXT,
    PING,
    RECONNECTING,
    REPLACED,
    SEND_PING_FRAME,
    WAITING,
    connected_line,
    free_port,
    ws_frame,
)

SEMVER = r"\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?"
MiB = 1 << 20
SLACK = 0.5  # dialling and upgrading on a busy machine, on top of a backoff delay


# --------------------------------------------------------------------------
# Command line


@pytest.mark.parametrize("spelling", ["version", "--version", "-V"])
def test_version_prints_one_line_on_stdout(cli, spelling):
    r = cli(spelling)
    assert r.returncode == 0
    assert re.fullmatch(rf"tovra v{SEMVER}\n", r.stdout.decode()), r.stdout
    assert r.stdout == cli("version").stdout
    assert r.stderr == b""


@pytest.mark.parametrize("args", [(), ("version", "extra"), ("connect", "--bogus"), ("connect", "--token")])
def test_usage_errors_exit_2(cli, args):
    r = cli(*args)
    assert r.returncode == 2, r.stderr
    assert b"\x1b" not in r.stderr


def test_missing_token_prints_banner_then_error(cli, home):
    version = cli("version").stdout.decode().strip()
    r = cli("connect", "--no-update-check", "--url", "ws://127.0.0.1:1/x")
    assert r.returncode == 1
    assert r.stderr.decode().split("\n") == [
        "",
        f"  {version}",
        f"  ✖ runner token is required (--token, TOVRA_RUNNER_TOKEN, or config file {home}/.tovra/config.yaml)",
        "",
    ]
    assert r.stdout == b""


def write_config(home, text, mode=0o600):
    d = Path(home) / ".tovra"
    d.mkdir(exist_ok=True)
    f = d / "config.yaml"
    f.write_text(text)
    f.chmod(mode)
    return str(f)


@pytest.mark.parametrize("content, mode, warning", [
    ("token: t\nkeep_awake: yes\n", 0o600,
     "{f} is not used: keep_awake must be true or false, not \"yes\" (line 2)"),
    ("token: t\nurl ws://x\nkeep_awake: true\n", 0o600,
     "{f} is not used: error at line 3, column 11: illegal map value"),
    (None, 0, "Cannot read {f}: Is a directory (os error 21); its settings are not used"),
], ids=["wrong-type", "missing-colon", "unreadable"])
def test_a_config_file_that_cannot_be_used_is_named(cli, home, content, mode, warning):
    if content is None:
        f = str(Path(home) / ".tovra" / "config.yaml")
        os.makedirs(f)
    else:
        f = write_config(home, content, mode)
    r = cli("connect", "--no-update-check", "--url", "ws://127.0.0.1:1/x")
    assert r.returncode == 1
    lines = r.stderr.decode().split("\n")
    # the reason the token went unread, then the error naming the file
    assert lines[-3:] == [
        "  ▲ " + warning.format(f=f),
        f"  ✖ runner token is required (--token, TOVRA_RUNNER_TOKEN, or config file {f})",
        "",
    ], r.stderr.decode()


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o620])
def test_a_config_file_others_can_read_or_change_is_warned_about(server, start_runner, home, mode):
    f = write_config(home, "keep_awake: false\n", mode)
    runner = start_runner(server.url())
    runner.wait_line(WAITING)
    warning = (f"  ▲ {f} can be read or changed by other users (mode {mode:04o}) and holds the runner "
               f"token: make it private with chmod 600 {f}")
    assert (warning in runner.texts()) == (mode != 0o600), runner.dump()


@pytest.mark.parametrize("given, shown, hint", [
    ("~/projects", "{cwd}/~/projects", " (a leading ~ is not expanded: write the full path, such as {home}/projects)"),
    ("{work}/missing", "{work}/missing", ""),
    ("{work}/file.txt", "{work}/file.txt", ""),
], ids=["tilde", "missing", "a-file"])
def test_a_work_dir_that_cannot_work_is_warned_about(server, start_runner, home, work_dir, given, shown, hint):
    (Path(work_dir) / "file.txt").write_text("x")
    runner = start_runner(server.url(), work=given.format(work=work_dir))
    runner.wait_line(WAITING)
    shown = shown.format(work=work_dir, cwd=os.getcwd())
    what = "is not a directory" if shown.endswith(".txt") else "does not exist"
    want = f"  ▲ Work dir {shown} {what}: file requests will fail" + hint.format(home=home)
    assert want in runner.texts(), runner.dump()
    # the session goes on
    runner.wait_connected(timeout=10)


def test_a_misspelt_key_is_named_with_the_setting_it_resembles(cli, home):
    f = write_config(home, "token: t\nwork-dir: /srv/projects\n")
    r = cli("connect", "--no-update-check")
    assert r.returncode == 1
    assert r.stderr.decode().split("\n")[-3:] == [
        f"  ▲ {f}: \"work-dir\" (line 2) is not a setting and is ignored: did you mean work_dir?",
        f"  ✖ server URL is required (--url, TOVRA_RUNNER_URL, or config file {f})",
        "",
    ], r.stderr.decode()


def test_settings_block_before_connecting(server, start_runner, work_dir, cli):
    version = cli("version").stdout.decode().strip()
    runner = start_runner(server.url(), token="do-not-print-me")
    runner.wait_line(WAITING)
    assert runner.texts()[:9] == [
        "",
        f"  {version}",
        "",
        f"  ▸ Endpoint    {server.url()}",
        f"  ▸ Work dir    {work_dir}",
        "  ▸ Keep awake  false",
        "  " + "─" * 48,
        "  ● Tip: use --keep-awake to prevent system sleep",
        WAITING,
    ]


def test_failed_update_check_is_silent(server, start_runner):
    # the test server answers the update check's plain GET with an error status
    runner = start_runner(server.url(), update_check=True)
    server.next_conn(timeout=15)
    runner.wait_connected()
    texts = runner.texts()
    assert texts[2] == "" and texts[3].startswith("  ▸ Endpoint"), runner.dump()  # no update notice
    assert runner.proc.poll() is None


# --------------------------------------------------------------------------
# Handshake


@pytest.mark.parametrize("handshake, shown", [
    ({"type": "connected", "runner_id": "r-123"}, "r-123"),
    ({"runner_id": "r-1", "extra": [1], "type": "connected"}, "r-1"),
    ({"type": "connected"}, "unknown"),
    ({"type": "connected", "runner_id": 42}, "unknown"),
    ({"type": "connected", "runner_id": None}, "unknown"),
    ({"type": "connected", "runner_id": "a\x1b[31mred"}, "a\\u{1b}[31mred"),
    ({"type": "connected", "runner_id": "two\nlines"}, "two\\u{a}lines"),
    ({"type": "connected", "runner_id": "c1\u009bx"}, "c1\\u{9b}x"),
], ids=["plain", "member-order", "missing", "number", "null", "esc", "newline", "c1"])
def test_handshake_shows_runner_id(server, start_runner, handshake, shown):
    server.handshake = handshake
    runner = start_runner(server.url())
    conn = server.next_conn(timeout=10)
    assert '"type":"info"' in conn.recv()
    runner.wait_line(connected_line(shown))


@pytest.mark.parametrize("handshake, inner", [
    ({"type": "error", "runner_id": "x"}, 'unexpected first message: "error"'),
    ({"runner_id": "x"}, 'unexpected first message: "unknown"'),
    ({"type": 5}, "unexpected first message: 5"),
    ({"type": ["connected"]}, 'unexpected first message: ["connected"]'),
    ({"type": "Connected"}, 'unexpected first message: "Connected"'),
    (b'{"type":"connected"}', "unexpected message type"),
    (SEND_PING_FRAME, "unexpected message type"),
], ids=["error", "no-type", "number", "array", "case", "binary", "ping-frame"])
def test_wrong_first_message_fails_the_attempt(server, start_runner, handshake, inner):
    server.handshake = handshake
    runner = start_runner(server.url())
    conn = server.next_conn(timeout=10)
    i, _ = runner.wait_line(LOST + "connection error: " + inner)
    j, _ = runner.wait_line(RECONNECTING, start=i + 1)
    assert j == i + 1
    conn.expect_silence(0.2, allow_pings=False)  # no "info" after a refused handshake
    assert not any(l.startswith("  ✔") for l in runner.texts())


def test_first_message_not_json(server, start_runner):
    server.handshake = "not json"
    runner = start_runner(server.url())
    runner.wait_line(lambda t: t.startswith(LOST + "connection error: invalid json: "))
    runner.wait_line(RECONNECTING)


# --------------------------------------------------------------------------
# Dialling


def _refused_url():
    return f"ws://127.0.0.1:{free_port()}/tovra/ws/v1/runner"


REDIRECT_TO = "https://login.example.com/sso?next=/runner&x=\x1b[2J"


@pytest.mark.parametrize("make_url, status, inner, hint", [
    (None, 401, "dial failed: HTTP error: 401 Unauthorized", "The server refused the token"),
    (None, 403, "dial failed: HTTP error: 403 Forbidden", "The server refused the token"),
    (None, 404, "dial failed: HTTP error: 404 Not Found", "The server has nothing at this URL's path"),
    # where a redirect points, escaped: the server chose the text
    (None, 302, "dial failed: HTTP error: 302 Found (to \"https://login.example.com/sso?next=/runner&x=\\u{1b}[2J\")",
     "The server sends the runner to another address and the runner does not follow it: if that is the "
     "runner endpoint, set the URL to it, with ws:// or wss://"),
    (_refused_url, None, "dial failed: IO error: Connection refused (os error 111)", None),
    (lambda: "http://127.0.0.1:1/tovra/ws/v1/runner", None,
     "dial failed: URL error: URL scheme not supported", "The URL must start with ws:// or wss://"),
    (lambda: "127.0.0.1:8080/tovra/ws/v1/runner", None, "invalid URL: relative URL without a base",
     "The URL needs a scheme, a host and a path, as in wss://tovra.example.com/tovra/ws/v1/runner"),
    (lambda: "ws://127.0.0.1:87650/tovra/ws/v1/runner", None, "invalid URL: invalid port number",
     "The port after the host must be a number from 1 to 65535, as in "
     "wss://tovra.example.com:8443/tovra/ws/v1/runner"),
], ids=["401", "403", "404", "302", "refused", "http-scheme", "no-scheme", "port-too-big"])
def test_failed_dial_is_reported_and_retried(server, start_runner, make_url, status, inner, hint):
    server.reject = status
    server.reject_headers = [("Location", REDIRECT_TO)]  # heeded with a redirect only
    runner = start_runner(make_url() if make_url else server.url())
    i, _ = runner.wait_line(lambda t: t.startswith(LOST))
    assert runner.texts()[i] == LOST + "connection error: " + inner
    k = i + 1
    if hint:
        # what to do about it, once
        k, _ = runner.wait_line(lambda t: t.startswith("  ● Hint: " + hint), start=i + 1)
        assert k == i + 1, runner.dump()
        k += 1
    j, _ = runner.wait_line(RECONNECTING, start=i + 1)
    assert j == k
    # the same failure again after the first delay, without the hint
    i2, _ = runner.wait_line(LOST + "connection error: " + inner, start=j, timeout=4)
    runner.wait_line(RECONNECTING, start=i2 + 1)
    assert sum(t.startswith("  ● Hint:") for t in runner.texts()) == (1 if hint else 0), runner.dump()


@pytest.mark.parametrize("token, url_path, expected_query", [
    ("plain-token", "/tovra/ws/v1/runner", "token=plain-token"),
    ("a b&c=d/é+%", "/tovra/ws/v1/runner", "token=a+b%26c%3Dd%2F%C3%A9%2B%25"),
    ("*-._~!", "/p", "token=*-._%7E%21"),
    ("t", "/tovra/ws/v1/runner?x=1", "x=1&token=t"),
    ("t t", "/q?a=b%20c&d", "a=b%20c&d&token=t+t"),
])
def test_token_goes_form_encoded_in_the_query(server, start_runner, token, url_path, expected_query):
    runner = start_runner(server.url(url_path), token=token)
    conn = server.next_conn(timeout=10)
    runner.wait_connected()
    path, _, query = conn.path.partition("?")
    assert path == url_path.partition("?")[0]
    assert query == expected_query
    names = sorted(k.lower() for k, _ in server.upgrades[0].headers)
    assert names == ["connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"]
    stderr = "\n".join(runner.texts())
    if len(token) > 3:
        assert token not in stderr and urllib.parse.quote_plus(token) not in stderr


# --------------------------------------------------------------------------
# Ends of an established connection


@pytest.mark.parametrize("how, said", [
    ("1000", "1000 normal closure"),
    ("1001", "1001 going away (\"maintenance\")"),
    ("1011", "1011 server error (\"boom\\n\\u{1b}[31mforged\")"),
    ("1012", "1012 service restart"),
    ("4001", "4001 closed by the service (\"token revoked\")"),
    ("no-code", None),
    ("4002", None),
])
def test_server_close_ends_the_session(session, how, said):
    conn, runner = session.conn, session.runner
    reasons = {"1001": "maintenance", "1011": "boom\n\x1b[31mforged", "4001": "token revoked"}
    if how == "no-code":
        conn.send_raw(b"\x88\x00")
    else:
        conn.close(int(how), reasons.get(how, ""))
    assert runner.wait_exit(timeout=5) == 0
    texts = runner.texts()
    assert not any(t.startswith(LOST) or t == RECONNECTING for t in texts), runner.dump()
    assert (REPLACED in texts) == (how == "4002")
    if how == "4002":
        assert texts[-1] == REPLACED
    elif how == "no-code":
        assert texts[-1] == "  ▲ Server closed the connection (no close code)"
    else:
        # one line, last, with the code, its meaning and the reason
        assert texts[-1] == "  ▲ Server closed the connection: " + said, runner.dump()


def test_dropped_connection_reconnects_after_first_delay(session):
    session.conn.abort()
    i, _ = session.runner.wait_line(lambda t: t.startswith(LOST))
    assert session.runner.texts()[i].startswith(LOST + "read error: ")
    _, reconnecting = session.runner.wait_line(RECONNECTING, start=i + 1)
    conn2 = session.server.next_conn(timeout=5)
    delay = conn2.accepted_at - reconnecting.at
    assert 0.95 <= delay <= 1.25 + SLACK, delay
    assert conn2.recv().startswith('{"payload":')
    assert conn2.recv() == PING


def test_backoff_grows_on_failures_and_resets_after_a_handshake(server, start_runner):
    # two refused upgrades, then accepted; then the connection is dropped
    server.reject = lambda n: 401 if n < 2 else None
    runner = start_runner(server.url())
    first = server.next_conn(timeout=10)
    first.recv()  # "info": the handshake was accepted
    first.abort()
    conn = server.next_conn(timeout=10)
    up = server.wait_upgrades(4, timeout=10)
    reconnecting = [l for l in runner.lines if l.text == RECONNECTING]
    assert len(reconnecting) == 3, runner.dump()
    delays = [up[k + 1].at - reconnecting[k].at for k in range(3)]
    assert 0.95 <= delays[0] <= 1.25 + SLACK, delays
    assert 1.45 <= delays[1] <= 2.5 + SLACK, delays
    assert 0.95 <= delays[2] <= 1.25 + SLACK, delays  # count reset by the handshake
    assert conn.recv().startswith('{"payload":')
    i, _ = runner.wait_line(connected_line("runner-e2e"))
    runner.wait_line(connected_line("runner-e2e"), start=i + 1)


# --------------------------------------------------------------------------
# Inbound limits and text validity


def _big_request(size: int) -> str:
    head, tail = '{"id":"big","type":"nope","payload":"', '"}'
    return head + "a" * (size - len(head) - len(tail)) + tail


def _split(text: str, sizes: list[int]) -> list[str]:
    parts, pos = [], 0
    for s in sizes:
        parts.append(text[pos:pos + s])
        pos += s
    assert pos == len(text)
    return parts


@pytest.mark.deadline(120)
@pytest.mark.parametrize("frames, too_long", [
    ([16 * MiB], None),
    ([16 * MiB + 1], 16 * MiB + 1),
    ([16 * MiB] * 4, None),
    ([16 * MiB] * 4 + [1], 64 * MiB + 1),
], ids=["frame-at-limit", "frame-over", "message-at-limit", "message-over"])
def test_size_limits(session, frames, too_long):
    conn, runner = session.conn, session.runner
    text = _big_request(sum(frames))
    try:
        conn.send_fragments(_split(text, frames))
    except websockets.exceptions.ConnectionClosed:
        assert too_long is not None  # the runner may hang up while the frames are still going out
    if too_long is None:
        assert conn.recv(timeout=30, skip_pings=True) == (
            '{"id":"big","payload":{"error":"unknown request type: nope"},"success":false,"type":"nope_result"}')
        return
    limit = 16 * MiB if len(frames) == 1 else 64 * MiB
    runner.wait_line(f"{LOST}read error: Space limit exceeded: Message too long: {too_long} > {limit}", timeout=30)
    runner.wait_line(RECONNECTING)
    session.server.next_conn(timeout=5)


@pytest.mark.parametrize("frames, valid", [
    ([ws_frame(OP_TEXT, b'{"id":"u","type":"\xff"}')], False),
    ([ws_frame(OP_TEXT, b'{"id":"u","type":"\xed\xa0\x80"}')], False),  # encoded surrogate
    ([ws_frame(OP_TEXT, b'{"id":"u","type":"n\xc3', fin=False), ws_frame(OP_CONT, b'\xa9"}')], True),
    ([ws_frame(OP_TEXT, b'{"id":"u","type":"n"} ', fin=False), ws_frame(OP_CONT, b"\xc3")], False),
], ids=["invalid-byte", "surrogate", "char-split-across-frames", "truncated-at-end"])
def test_text_must_be_utf8(session, frames, valid):
    conn, runner = session.conn, session.runner
    conn.send_raw(b"".join(frames))
    if valid:
        assert conn.recv(skip_pings=True) == (
            '{"id":"u","payload":{"error":"unknown request type: né"},"success":false,"type":"né_result"}')
        return
    i, _ = runner.wait_line(lambda t: t.startswith(LOST + "read error: "))
    runner.wait_line(RECONNECTING, start=i)
    session.server.next_conn(timeout=5)


# --------------------------------------------------------------------------
# The development server's scripted session, end to end


def test_devserver_demo_session(start_runner):
    port = free_port()
    devserver = Path(__file__).resolve().parents[2] / "tools" / "devserver.py"
    server = subprocess.Popen([sys.executable, str(devserver), "--demo", "--once", "--port", str(port),
                               "--token", "demo-token"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < deadline and server.poll() is None, "development server did not start"
                time.sleep(0.05)
        runner = start_runner(f"ws://127.0.0.1:{port}/tovra/ws/v1/runner", token="demo-token")
        out, _ = server.communicate(timeout=60)
        assert server.returncode == 0, out.decode()
        assert runner.wait_exit(timeout=5) == 0
        assert not any(t.startswith(LOST) for t in runner.texts()), runner.dump()
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
