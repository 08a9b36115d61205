"""A runner left running notices a server that stopped answering."""

import re
import subprocess
import time

from harness import LOST, PING, RECONNECTING

# Shortens the ping interval for the test (a setting for tests only).
FAST_PINGS = {"TOVRA_TEST_PING_INTERVAL_MS": "300"}


def test_a_server_that_stops_answering_is_given_up_and_redialled(server, start_runner):
    runner = start_runner(server.url(), env=FAST_PINGS)
    conn = server.next_conn(timeout=10)
    runner.wait_connected()
    assert conn.recv().startswith('{"payload":')  # info
    # An answering server keeps the connection for many intervals.
    conn.expect_silence(2.0)
    assert not any(t.startswith(LOST) for t in runner.texts()), runner.dump()

    # The server freezes: it reads nothing and answers no ping, while its
    # system still takes the bytes.
    conn.stop_reading()
    frozen = time.monotonic()
    i, lost = runner.wait_line(lambda t: t.startswith(LOST), timeout=5)
    assert runner.texts()[i] == LOST + "read error: no answer from the server for 0.6s"
    # two intervals after the first unanswered ping, which left within one
    assert 0.5 <= lost.at - frozen <= 0.9 + 1.0, lost.at - frozen
    runner.wait_line(RECONNECTING, start=i + 1)
    conn2 = server.next_conn(timeout=5)
    assert conn2.recv().startswith('{"payload":')
    assert conn2.recv() == PING
    runner.wait_connected()


def test_the_socket_has_tcp_keepalive(session):
    # ss shows one timer per socket: while a frame is still unacknowledged
    # it is the retransmission timer ("on"), so look again until the
    # connection is idle.
    port = session.server.port
    deadline = time.monotonic() + 10
    while True:
        out = subprocess.run(["ss", "-tnoH", "state", "established", f"dport = :{port}"],
                             capture_output=True, text=True, timeout=10).stdout
        if re.search(r"timer:\(keepalive,", out) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert re.search(r"timer:\(keepalive,", out), out
