"""wss: the runner verifies the server's certificate and host name."""

import shlex
import subprocess
import sys
from pathlib import Path

import pytest

from harness import (LOST, PING, RECONNECTING, Runner, WsServer, clean_env, inheritable_fds, make_cert,
                     make_tls_context)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    return {
        "local": make_cert(str(d), "localhost", "DNS:localhost,IP:127.0.0.1"),
        "elsewhere": make_cert(str(d), "elsewhere.test", "DNS:elsewhere.test"),
    }


@pytest.fixture
def tls_server(request, certs):
    cert, key = certs[request.param]
    s = WsServer(tls=make_tls_context(cert, key)).start()
    yield s
    s.stop()


@pytest.mark.parametrize("tls_server", ["local"], indirect=True)
@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_trusted_certificate_connects(tls_server, start_runner, certs, host):
    url = tls_server.url().replace("127.0.0.1", host)
    runner = start_runner(url, env={"SSL_CERT_FILE": certs["local"][0]})
    conn = tls_server.next_conn(timeout=10)
    runner.wait_connected()
    assert conn.recv().startswith('{"payload":{"computer_status":')  # the info message
    assert conn.recv() == PING
    conn.send('{"id":"t","type":"nope"}')
    assert conn.recv() == (
        '{"id":"t","payload":{"error":"unknown request type: nope"},"success":false,"type":"nope_result"}')
    assert inheritable_fds(runner.proc.pid) == {}


@pytest.mark.parametrize("tls_server, trust, hint", [
    # self-signed and not in the trust store
    ("local", None, "The server's certificate is not trusted here: for a private certificate "
                    "authority, set SSL_CERT_FILE to its certificate (PEM)"),
    # trusted, but issued for another name
    ("elsewhere", "elsewhere", "The server's certificate is for another name: check the URL's host"),
], indirect=["tls_server"], ids=["untrusted", "wrong-name"])
def test_certificate_is_verified(tls_server, start_runner, certs, trust, hint):
    env = {"SSL_CERT_FILE": certs[trust][0]} if trust else None
    runner = start_runner(tls_server.url(), env=env)
    i, _ = runner.wait_line(lambda t: t.startswith(LOST), timeout=10)
    assert runner.texts()[i].startswith(LOST + "connection error: dial failed: TLS error: "), runner.dump()
    assert runner.wait_line("  ● Hint: " + hint, start=i + 1)[0] == i + 1, runner.dump()
    runner.wait_line(RECONNECTING, start=i + 1)
    assert tls_server.conns == []


@pytest.mark.parametrize("url_host", ["[::1]", "[::1%1]"], ids=["plain", "zone"])
def test_ipv6_address_is_checked_with_or_without_a_zone(certs, start_runner, url_host):
    """A zone index names an interface of this machine; the certificate must still be for ::1."""
    server = WsServer(tls=make_tls_context(*certs["elsewhere"]), host="::1").start()
    try:
        url = server.url().replace("[::1]", url_host)
        runner = start_runner(url, env={"SSL_CERT_FILE": certs["elsewhere"][0]})
        i, _ = runner.wait_line(lambda t: t.startswith(LOST), timeout=10)
        assert runner.texts()[i] == (LOST + "connection error: dial failed: TLS error: "
                                     "certificate verify failed: IP address mismatch"), runner.dump()
        assert runner.wait_line("  ● Hint: The server's certificate is for another name: "
                                "check the URL's host", start=i + 1)[0] == i + 1, runner.dump()
        assert server.conns == []
    finally:
        server.stop()


def test_devserver_prints_a_connect_command_that_works(certs, tovra_bin, home):
    """The development server's wss mode says how to make the runner trust it."""
    devserver = Path(__file__).resolve().parents[2] / "tools" / "devserver.py"
    cert, key = certs["local"]
    server = subprocess.Popen([sys.executable, str(devserver), "--port", "0", "--tls-cert", cert,
                               "--tls-key", key], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    runner = None
    try:
        for line in server.stdout:
            if "connect a runner with: " in line:
                break
        command = shlex.split(line.split("connect a runner with: ", 1)[1])
        assert command[0].startswith("SSL_CERT_FILE="), command
        name, _, value = command[0].partition("=")
        assert command[1] == "tovra", command
        runner = Runner([tovra_bin, *command[2:], "--no-update-check"], clean_env(home, {name: value}))
        runner.wait_connected(runner_id="dev-runner", timeout=10)
    finally:
        if runner:
            runner.kill()
        server.kill()
        server.wait()


@pytest.mark.parametrize("tls_server", ["local"], indirect=True)
@pytest.mark.parametrize("scheme", ["ws", "wss"], ids=["ws-to-tls", "wss-to-plain"])
def test_the_wrong_scheme_for_the_server_gets_a_hint(tls_server, server, start_runner, certs, scheme):
    """ws:// to a TLS server, wss:// to a plain one: a failure each time, with
    what to change said once."""
    if scheme == "ws":
        url = tls_server.url().replace("wss://", "ws://")
        inner = "WebSocket protocol error: Handshake not finished"
        hint = ("The server closed the connection without answering the WebSocket upgrade: if it "
                "expects TLS, the URL starts with wss://")
    else:
        url = server.url().replace("ws://", "wss://")
        inner = "TLS error: wrong version number"
        hint = "The server does not speak TLS at this address: for a plain WebSocket server, the URL starts with ws://"
    runner = start_runner(url, env={"SSL_CERT_FILE": certs["local"][0]})
    lost = LOST + "connection error: dial failed: " + inner
    i, _ = runner.wait_line(lost, timeout=10)
    assert runner.wait_line("  ● Hint: " + hint, start=i + 1)[0] == i + 1, runner.dump()
    assert runner.wait_line(RECONNECTING, start=i + 1)[0] == i + 2
    i2, _ = runner.wait_line(lost, start=i + 2, timeout=5)
    assert runner.wait_line(RECONNECTING, start=i2 + 1)[0] == i2 + 1  # the hint only once
