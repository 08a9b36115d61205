"""The request log: what the agents did, one line per request, and nothing a
server can use to forge a line or reach the terminal."""

import json
import re

from harness import compact

LOG = {"TOVRA_LOG": "warn,tovra_runner::requests=info"}
RECORD = re.compile(r"\[\S+ info tovra_runner::requests\] (.*)")


def logged(runner, count, timeout=5.0):
    """The first ``count`` request log records (their text after the header)."""
    found = []
    i = 0
    while len(found) < count:
        i, line = runner.wait_line(lambda t: RECORD.fullmatch(t) is not None, start=i, timeout=timeout)
        found.append(RECORD.fullmatch(line.text).group(1))
        i += 1
    return found


def test_one_line_per_request_without_contents(server, start_runner, work_dir):
    runner = start_runner(server.url(), env=LOG)
    conn = server.next_conn(timeout=10)
    conn.recv_json()  # info
    runner.wait_connected()
    requests = [
        ("1", "exec", {"command": "echo hi; exit 3"}),
        ("2", "write_file", {"path": "notes.txt", "content": "the secret text"}),
        ("3", "read_file", {"path": "missing.txt"}),
        ("4", "pty_input", {"session_id": "none", "data": "c2VjcmV0"}),
        ("5", "exec", {"command": "echo " + "x" * 300}),
    ]
    for rid, type_, payload in requests:
        conn.send({"id": rid, "type": type_, "payload": payload})
        json.loads(conn.recv(skip_pings=True))
    lines = sorted(logged(runner, len(requests)), key=lambda t: t[4])
    patterns = [
        r'id="1" type="exec" command="echo hi; exit 3" -> ok \(exit 3\) in \d+ ms',
        r'id="2" type="write_file" path="notes.txt" content=15 bytes -> ok in \d+ ms',
        r'id="3" type="read_file" path="missing.txt" -> failed: "read file: No such file or directory \(os error 2\)" in \d+ ms',
        r'id="4" type="pty_input" session="none" input=8 bytes -> failed: ".*" in \d+ ms',
        r'id="5" type="exec" command="echo x{195}"…\(\+105 bytes\) -> ok \(exit 0\) in \d+ ms',
    ]
    for line, pattern in zip(lines, patterns):
        assert re.fullmatch(pattern, line), line
    stderr = "\n".join(runner.texts())
    assert "the secret text" not in stderr and "c2VjcmV0" not in stderr


def test_server_chosen_text_is_escaped(server, start_runner):
    runner = start_runner(server.url(), env={"TOVRA_LOG": "info"})
    conn = server.next_conn(timeout=10)
    conn.recv_json()  # info
    runner.wait_connected()
    forged = "s\n[2026-01-01T00:00:00.000Z info tovra_runner::requests] forged\x1b[2J"
    conn.send(compact({"id": "x\x1b]0;t\x07", "type": "pty_create", "payload": {"session_id": forged, "command": "true"}}))
    conn.recv(skip_pings=True)
    conn.send(compact({"id": "y", "type": "pty_close", "payload": {"session_id": forged}}))
    conn.recv(skip_pings=True)
    texts = logged(runner, 2)
    escaped = r's\n[2026-01-01T00:00:00.000Z info tovra_runner::requests] forged\u{1b}[2J'
    assert texts[0].startswith(r'id="x\u{1b}]0;t\u{7}" type="pty_create" session="' + escaped + '" command="true" -> ')
    # no record starts with the forged text; the escape byte never reaches
    # stderr (the fixture checks that too)
    assert not any(t.startswith("[2026-01-01") for t in runner.texts()), runner.dump()
    assert b"\x1b" not in runner.raw


def test_type_is_quoted_and_long_fields_are_cut(server, start_runner):
    """An unknown type cannot pose as another request and its outcome, and a
    huge id makes a short line (it was a line of the id's whole size)."""
    runner = start_runner(server.url(), env=LOG)
    conn = server.next_conn(timeout=10)
    conn.recv_json()  # info
    runner.wait_connected()
    forged = 'write_file path="notes.txt" -> ok in 1 ms'
    conn.send({"id": "1", "type": forged, "payload": None})
    conn.recv(skip_pings=True)
    big_id = "\x01" * 2_000_000
    conn.send({"id": big_id, "type": "read_file", "payload": {"path": "p" * 3000}})
    conn.recv(timeout=60, skip_pings=True)
    texts = logged(runner, 2)
    assert re.fullmatch(r'id="1" type="write_file path=\\"notes.txt\\" -> ok in 1 ms" -> failed: '
                        r'"unknown request type: write_file path=\\"notes.txt\\" -> ok in 1 ms" in \d+ ms',
                        texts[0]), texts[0]
    assert re.fullmatch(r'id="(\\u\{1\}){40}"…\(\+1999960 bytes\) type="read_file" '
                        r'path="p{200}"…\(\+2800 bytes\) -> failed: ".*" in \d+ ms', texts[1]), texts[1][:300]
    assert all(len(t.encode()) < 4096 for t in runner.texts()), max(len(t) for t in runner.texts())
