"""Ctrl-C ends the runner promptly, whatever the connection is doing."""

import signal
import time

import pytest

from harness import (
    LOST,
    RECONNECTING,
    SHUTTING_DOWN,
    SILENT,
    SilentTcpServer,
)

PROMPT = 1.5  # seconds from Ctrl-C to exit; about one second plus room for a loaded machine


def assert_shut_down(runner, sent_at):
    code = runner.wait_exit(timeout=PROMPT + 5)
    elapsed = time.monotonic() - sent_at
    assert code == 0, runner.dump()
    assert elapsed <= PROMPT, f"took {elapsed:.2f}s to exit"
    assert runner.texts()[-2:] == ["", SHUTTING_DOWN], runner.dump()


def test_ctrl_c_while_connected_sends_close_frame(session):
    sent = session.runner.sigint()
    assert_shut_down(session.runner, sent)
    # a close frame without a status code, not a dropped socket
    assert session.conn.wait_closed(timeout=2) == 1005
    assert not any(t.startswith(LOST) or t == RECONNECTING for t in session.runner.texts())


@pytest.mark.deadline(30)
def test_ctrl_c_cuts_the_reconnect_wait_short(server, start_runner):
    server.reject = 401
    runner = start_runner(server.url())
    # the third wait is 3 to 5 seconds long
    i = -1
    for _ in range(3):
        i, _ = runner.wait_line(RECONNECTING, start=i + 1, timeout=8)
    sent = runner.sigint()
    assert_shut_down(runner, sent)
    assert len(server.upgrades) == 3


@pytest.mark.parametrize("stage", ["dialling", "awaiting-handshake"])
def test_ctrl_c_before_the_handshake(server, start_runner, stage):
    if stage == "dialling":
        silent = SilentTcpServer()  # takes the TCP connection, never answers the upgrade
        try:
            runner = start_runner(f"ws://127.0.0.1:{silent.port}/tovra/ws/v1/runner")
            silent.wait_accepted(timeout=10)
            time.sleep(0.2)
            sent = runner.sigint()
            code = runner.wait_exit(timeout=PROMPT + 5)
            assert code == 0 and time.monotonic() - sent <= PROMPT, runner.dump()
            # the cut-short attempt is reported, and not retried
            assert runner.texts()[-3:] == ["", SHUTTING_DOWN, LOST + "connection error: dial failed: interrupted"]
            assert RECONNECTING not in runner.texts(), runner.dump()
            return
        finally:
            silent.close()
    else:
        server.handshake = SILENT
        runner = start_runner(server.url())
        server.next_conn(timeout=10)
        time.sleep(0.2)
        sent = runner.sigint()
        assert_shut_down(runner, sent)
    assert not any(t.startswith(LOST) or t == RECONNECTING for t in runner.texts()), runner.dump()


@pytest.mark.parametrize("presses", [1, 2])
def test_ctrl_c_with_a_server_that_stopped_reading(session, presses):
    conn, runner = session.conn, session.runner
    conn.stop_reading()
    # answers of about 400 kB each pile up behind the unread socket
    for k in range(100):
        conn.send('{"id":"%d","type":"%s"}' % (k, "x" * 200_000))
    time.sleep(0.5)
    sent = runner.sigint()
    if presses == 2:
        time.sleep(0.2)
        if runner.proc.poll() is None:
            sent = runner.sigint()
        code = runner.wait_exit(timeout=PROMPT + 5)
        assert time.monotonic() - sent <= PROMPT
        assert code in (0, 130, -signal.SIGINT), runner.dump()
    else:
        assert_shut_down(runner, sent)


@pytest.mark.deadline(40)
def test_ctrl_c_does_not_wait_for_long_searches(server, start_runner):
    # Searches over /usr (gigabytes of files) run for many seconds on the runner's pool.
    runner = start_runner(server.url(), work="/usr")
    conn = server.next_conn(timeout=10)
    conn.recv(timeout=5)  # info
    runner.wait_connected()
    for k in range(4):
        conn.send({"id": f"s{k}", "type": "search_in_files", "payload": {"root": ".", "pattern": "q7Zx_never_[0-9]{9}"}})
    conn.expect_silence(1.0)  # still searching
    sent = runner.sigint()
    assert_shut_down(runner, sent)
