"""Computer use on a machine without a desktop: the status is reported in
"info" and on request, and every action is refused with its reason, while
the rest of the runner works as before."""

import json

import pytest

from harness import compact
from test_protocol import HEADLESS_STATUS, failure

REFUSED = "failed to enumerate desktop displays"


def status_response(id_):
    return compact({"id": id_, "payload": HEADLESS_STATUS, "success": True, "type": "computer_status_result"})


@pytest.mark.parametrize("env", [
    {},                                        # nothing set
    {"DISPLAY": ":97", "XDG_SESSION_TYPE": "x11"},  # a display that is not there
], ids=["no-display", "unreachable-display"])
def test_status_in_info_and_on_request(server, start_runner, env):
    start_runner(server.url(), env=env)
    conn = server.next_conn(timeout=10)
    info = json.loads(conn.recv(timeout=10))
    assert info["type"] == "info"
    assert info["payload"]["computer_status"] == HEADLESS_STATUS
    # Any payload at all, or none, is ignored.
    for i, payload in enumerate([None, {"made_up": [1, 2]}, "text", [1]]):
        request = {"id": f"s{i}", "type": "computer_status"}
        if payload is not None:
            request["payload"] = payload
        conn.send(request)
        assert conn.recv(timeout=10, skip_pings=True) == status_response(f"s{i}")


ACTIONS = [
    ({"action": "screenshot"}, REFUSED),
    ({"action": "left_click", "coordinate": [10, 10]}, REFUSED),
    ({"action": "type", "text": "hi"}, REFUSED),
    ({"action": "no_such_action"}, REFUSED),  # the gate comes first
    # the payload is decoded before the gate
    ({"coordinate": [1, 2]}, "missing field `action`"),
    ({"action": "key", "coordinate": [1, -2]}, "invalid value: integer `-2`, expected u32"),
    (None, "invalid type: null, expected struct ComputerActionPayload"),
]


@pytest.mark.parametrize("payload, error", ACTIONS, ids=[str(p)[:40] for p, _ in ACTIONS])
def test_actions_are_refused_without_a_desktop(session, payload, error):
    session.conn.send({"id": "a", "type": "computer_action", "payload": payload})
    assert session.conn.recv(timeout=10, skip_pings=True) == failure("a", "computer_action", error)


def test_other_requests_are_unaffected(session):
    session.conn.send({"id": "e", "type": "exec", "payload": {"command": "echo ok"}})
    answer = json.loads(session.conn.recv(timeout=10, skip_pings=True))
    assert answer["success"] and answer["payload"]["stdout"] == "ok\n"
