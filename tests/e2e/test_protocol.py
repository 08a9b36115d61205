"""What the runner sends and answers once a connection is established."""

import json
import time

import pytest

from harness import BIN_MACHINE, PING, PONG, compact


def js(text: str) -> str:
    return json.dumps(text, ensure_ascii=False)


def failure(id_: str, type_: str, error: str) -> str:
    return ('{"id":' + js(id_) + ',"payload":{"error":' + js(error) + '},"success":false,"type":'
            + js(type_ + "_result") + "}")


def unknown(id_: str, type_: str) -> str:
    return failure(id_, type_, f"unknown request type: {type_}")


PROBE = '{"id":"probe","type":"nope"}'

# The runner's computer-use status on a machine without a desktop.
HEADLESS_STATUS = {"accessibility_permission": "denied", "platform": "linux",
                   "reason": "failed to enumerate desktop displays",
                   "screen_capture_permission": "denied", "supported": False}


def assert_answers_probe(conn):
    """The next frame (keepalives aside) answers the probe: nothing came before it."""
    conn.send(PROBE)
    assert conn.recv(skip_pings=True) == unknown("probe", "nope")


@pytest.mark.parametrize("dirname", ["plain", 'wörk "q" \\ dir'])
def test_info_is_first_frame_and_ping_follows_at_once(server, start_runner, tmp_path, dirname):
    work = tmp_path / dirname
    work.mkdir()
    start_runner(server.url(), work=str(work))
    conn = server.next_conn(timeout=10)
    info = {"payload": {"computer_status": HEADLESS_STATUS, "os": f"linux/{BIN_MACHINE}",
                        "work_dir": str(work.resolve())}, "type": "info"}
    assert conn.recv() == compact(info)
    assert conn.recv(timeout=1.5) == PING


RESPONSES = [
    ('{"id":"1","type":"nope"}', unknown("1", "nope")),
    ('{"type":"nope"}', unknown("", "nope")),
    (' {"payload" : [1, {"b": 2}],\n "type":"nope",  "id":"ws"} \n', unknown("ws", "nope")),
    ('{"id":"x","type":"nope","extra":{"a":[1,2]}}', unknown("x", "nope")),
    ('["arr","nope"]', unknown("arr", "nope")),
    ('["arr3","nope",{"k":1}]', unknown("arr3", "nope")),
    ('{"id":"2","type":"EXEC"}', unknown("2", "EXEC")),
    ('{"id":"3","type":"exec "}', unknown("3", "exec ")),
    ('{"id":"4","type":"connected","runner_id":"again"}', unknown("4", "connected")),
    # escapes in and out: quote and backslash in the id, raw UTF-8 and a newline in the type
    ('{"id":"q\\"\\\\","type":"t\\u00e9\\n"}', unknown('q"\\', "té\n")),
    ('{"id":"e1","type":"exec","payload":{}}', failure("e1", "exec", "missing field `command`")),
    ('{"id":"e2","type":"exec","payload":null}', failure("e2", "exec", "invalid type: null, expected struct ExecPayload")),
    ('{"id":"e3","type":"exec"}', failure("e3", "exec", "invalid type: null, expected struct ExecPayload")),
    ('{"id":"f1","type":"read_file","payload":null}', failure("f1", "read_file", "invalid type: null, expected struct FilePayload")),
]


@pytest.mark.parametrize("request_text, response", RESPONSES, ids=[r[:40] for r, _ in RESPONSES])
def test_response_bytes(session, request_text, response):
    session.conn.send(request_text)
    assert session.conn.recv(skip_pings=True) == response


@pytest.mark.parametrize("frame", [
    '{"id":1,"type":"nope"}',
    '{"id":null,"type":"nope"}',
    '{"id":"1"}',
    '{"id":"1","type":7}',
    '{"id":"1","type":"nope"',
    'hello',
    '42',
    '',
    '{"id":"1","type":"nope"} x',
    '{"id":"1","type":"nope","type":"nope"}',
    '["1","nope",null,1]',
    '["1"]',
    '{"id":"deep","type":"nope","payload":' + "[" * 200 + "]" * 200 + "}",
    '{"type":"pong"}',
    '{"id":"7","type":"pong","payload":{}}',
    b'{"id":"bin","type":"nope"}',
], ids=lambda v: repr(v)[:40])
def test_unanswered_frames_keep_the_loop_going(session, frame):
    session.conn.send(frame)
    assert_answers_probe(session.conn)


@pytest.mark.parametrize("frame", [
    '{"type":"ping"}',
    '{"id":"9","type":"ping","payload":{"a":1}}',
    '["p","ping"]',
])
def test_server_ping_gets_pong_without_id(session, frame):
    session.conn.send(frame)
    assert session.conn.recv() == PONG
    assert_answers_probe(session.conn)


def test_protocol_ping_frame_is_answered(session):
    session.conn.ping_frame()
    assert_answers_probe(session.conn)


def test_many_requests_in_flight_each_answered_once(session):
    # More than the outbound queue holds, sent without waiting for answers.
    n = 600
    for i in range(n):
        session.conn.send(f'{{"id":"r{i}","type":"nope"}}')
    seen = [json.loads(session.conn.recv(timeout=10, skip_pings=True))["id"] for _ in range(n)]
    assert sorted(seen) == sorted(f"r{i}" for i in range(n))
    session.conn.expect_silence(0.3)


def test_slow_request_does_not_hold_up_a_fast_one(session):
    session.conn.send({"id": "slow", "type": "exec", "payload": {"command": "sleep 1; echo slow", "timeout": 10}})
    session.conn.send('{"id":"fast","type":"nope"}')
    t0 = time.monotonic()
    assert session.conn.recv(skip_pings=True) == unknown("fast", "nope")
    assert time.monotonic() - t0 < 0.8
    assert session.conn.recv(timeout=5, skip_pings=True) == (
        '{"id":"slow","payload":{"exit_code":0,"stderr":"","stdout":"slow\\n"},"success":true,"type":"exec_result"}')
