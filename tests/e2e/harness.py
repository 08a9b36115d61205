"""Helpers for driving the real tovra binary against a scripted server.

The server side runs an asyncio WebSocket server on a background thread and
exposes a blocking API to the tests, so a test reads top to bottom: start the
server, start the runner, read what the runner sent, send something back,
check the runner's stderr. Every wait takes a timeout; nothing blocks forever.
"""

from __future__ import annotations

import asyncio
import http
import json
import os
import platform
import queue
import re
import signal
import socket
import ssl
import subprocess
import threading
import time
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable

import pytest
import websockets.datastructures
import websockets.exceptions

# The server API that websockets 10 (Debian 12) calls its own and 14 and
# later (Debian 13: 15) keep as "legacy": process_request(path, headers),
# handler(ws, path). Its deprecation notice says nothing to act on here.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import websockets.legacy.server as ws_server

# The runner's architecture, and whether it runs under an emulator (a
# cross-built runner: tests/CMakeLists.txt sets both).
BIN_MACHINE = os.environ.get("TOVRA_BIN_MACHINE") or platform.machine()
BIN_EMULATED = os.environ.get("TOVRA_BIN_EMULATED") == "1"

RUNNER_PATH = "/tovra/ws/v1/runner"
DEFAULT_RUNNER_ID = "runner-e2e"
PING = '{"type":"ping"}'
PONG = '{"type":"pong"}'

# Lines the runner prints (stderr is never a terminal here, so no colour).
WAITING = "  ● Waiting for connection..."
RECONNECTING = "  ● Reconnecting..."
LOST = "  ✖ Connection lost: "
REPLACED = "  ▲ Another runner connected — this session has been replaced."
SHUTTING_DOWN = "  ▲ Shutting down..."


def connected_line(runner_id: str) -> str:
    return f"  ✔ Connected (runner {runner_id})"


class _Sentinel:
    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return self.name


# Handshake choices besides a text message.
SEND_PING_FRAME = _Sentinel("SEND_PING_FRAME")
SILENT = _Sentinel("SILENT")  # accept the upgrade, never send the first message
_CLOSED = _Sentinel("CLOSED")  # queued after the last frame of a connection


def ws_frame(opcode: int, payload: bytes, fin: bool = True) -> bytes:
    """One unmasked frame as a server writes it."""
    first = (0x80 if fin else 0) | opcode
    n = len(payload)
    if n < 126:
        head = bytes([first, n])
    elif n < 1 << 16:
        head = bytes([first, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([first, 127]) + n.to_bytes(8, "big")
    return head + payload


OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING = 0x0, 0x1, 0x2, 0x8, 0x9


def compact(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --------------------------------------------------------------------------
# Server side


@dataclass
class Upgrade:
    """One HTTP upgrade request as the server saw it."""

    at: float
    path: str
    headers: list[tuple[str, str]]
    status: int | None  # status we refused it with, None when accepted


class Conn:
    """One accepted WebSocket connection, driven from the test thread."""

    def __init__(self, server: "WsServer", ws: ws_server.WebSocketServerProtocol, index: int):
        self.server = server
        self.ws = ws
        self.index = index
        self.path = ws.path
        self.accepted_at = time.monotonic()
        self.frames: queue.Queue = queue.Queue()
        self.closed = threading.Event()
        self.close_code: int | None = None
        self.closed_at: float | None = None

    # -- reading
    def recv(self, timeout: float = 5.0, skip_pings: bool = False) -> str | bytes:
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                _, msg = self.frames.get(timeout=max(left, 0))
            except queue.Empty:
                raise AssertionError(f"no frame from the runner within {timeout}s") from None
            if msg is _CLOSED:
                self.frames.put((0, _CLOSED))
                raise AssertionError(f"connection closed (code {self.close_code}) while waiting for a frame")
            if skip_pings and msg == PING:
                continue
            return msg

    def recv_json(self, timeout: float = 5.0) -> Any:
        return json.loads(self.recv(timeout, skip_pings=True))

    def expect_silence(self, duration: float, allow_pings: bool = True) -> None:
        deadline = time.monotonic() + duration
        while (left := deadline - time.monotonic()) > 0:
            try:
                _, msg = self.frames.get(timeout=left)
            except queue.Empty:
                return
            if msg is _CLOSED:
                self.frames.put((0, _CLOSED))
                return
            if allow_pings and msg == PING:
                continue
            raise AssertionError(f"expected no frame, got {msg!r:.300}")

    def wait_closed(self, timeout: float = 5.0) -> int | None:
        if not self.closed.wait(timeout):
            raise AssertionError(f"connection still open after {timeout}s")
        return self.close_code

    # -- writing
    def send(self, message: Any) -> None:
        if not isinstance(message, (str, bytes)):
            message = compact(message)
        self.server.call(self.ws.send(message))

    def send_fragments(self, parts: list[str | bytes]) -> None:
        """One text message in exactly these frames (a single part is a single frame)."""

        async def write() -> None:
            for k, part in enumerate(parts):
                data = part.encode() if isinstance(part, str) else part
                await self.ws.write_frame(k == len(parts) - 1, OP_TEXT if k == 0 else OP_CONT, data)

        self.server.call(write(), timeout=60)

    def send_raw(self, data: bytes) -> None:
        """Write bytes straight to the socket, bypassing the framing layer."""

        async def write() -> None:
            self.ws.transport.write(data)

        self.server.call(write())

    def ping_frame(self) -> None:
        self.server.call(self.ws.ping())

    def close(self, code: int = 1000, reason: str = "") -> None:
        self.server.call(self.ws.close(code, reason), timeout=10)

    def abort(self) -> None:
        """Drop the TCP connection without a close frame."""

        async def abort() -> None:
            self.ws.transport.abort()

        self.server.call(abort())

    def stop_reading(self) -> None:
        async def pause() -> None:
            # The protocol resumes reading by itself once its own buffer
            # drains: that must not undo the pause.
            transport = self.ws.transport
            transport.pause_reading()
            transport.resume_reading = lambda: None

        self.server.call(pause())

    def resume_reading(self) -> None:
        async def resume() -> None:
            transport = self.ws.transport
            del transport.resume_reading
            transport.resume_reading()

        self.server.call(resume())


Handshake = Any  # dict | str | bytes | SEND_PING_FRAME | SILENT | None


class WsServer:
    """A scripted stand-in for the service on 127.0.0.1, on its own thread.

    ``handshake`` is what a new connection gets first; it may also be a
    function of the connection's number (0 for the first). ``reject`` is an
    HTTP status to refuse upgrades with, or a function of the upgrade's
    number returning a status or None.
    """

    def __init__(self, tls: ssl.SSLContext | None = None, host: str = "127.0.0.1"):
        self.tls = tls
        self.host = host
        self.handshake: Handshake | Callable[[int], Handshake] = {
            "type": "connected",
            "runner_id": DEFAULT_RUNNER_ID,
        }
        self.reject: int | None | Callable[[int], int | None] = None
        self.reject_headers: list[tuple[str, str]] = []  # sent with a refusal
        self.upgrades: list[Upgrade] = []
        self.conns: list[Conn] = []
        self._new_conns: queue.Queue = queue.Queue()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="ws-server", daemon=True)
        self._server = None
        self.port = 0

    # -- lifecycle
    def start(self) -> "WsServer":
        self._thread.start()
        self._server = self.call(self._serve())
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def _serve(self):
        return await ws_server.serve(
            self._handler,
            self.host,
            0,
            ssl=self.tls,
            process_request=self._process_request,
            ping_interval=None,
            max_size=None,
            compression=None,
            close_timeout=2,
        )

    def stop(self) -> None:
        if self._server is not None:
            async def shut() -> None:
                self._server.close()
                for c in self.conns:
                    c.ws.transport.abort()
                await self._server.wait_closed()

            try:
                self.call(shut(), timeout=5)
            except Exception:
                pass
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)

    def call(self, coro, timeout: float = 10.0):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def url(self, path: str = RUNNER_PATH) -> str:
        scheme = "wss" if self.tls else "ws"
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{scheme}://{host}:{self.port}{path}"

    # -- test-side waits
    def next_conn(self, timeout: float = 5.0) -> Conn:
        try:
            return self._new_conns.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the runner did not connect within {timeout}s") from None

    def wait_upgrades(self, count: int, timeout: float = 5.0) -> list[Upgrade]:
        deadline = time.monotonic() + timeout
        while len(self.upgrades) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"saw {len(self.upgrades)} upgrade requests, wanted {count}")
            time.sleep(0.01)
        return self.upgrades[:count]

    # -- server internals
    async def _process_request(self, path, headers):
        index = len(self.upgrades)
        status = self.reject(index) if callable(self.reject) else self.reject
        self.upgrades.append(Upgrade(time.monotonic(), path, list(headers.raw_items()), status))
        if status is not None:
            headers = websockets.datastructures.Headers(self.reject_headers)
            return http.HTTPStatus(status), headers, b"refused by test server\n"
        return None

    async def _handler(self, ws, path):
        conn = Conn(self, ws, len(self.conns))
        self.conns.append(conn)
        self._new_conns.put(conn)
        hs = self.handshake(conn.index) if callable(self.handshake) else self.handshake
        try:
            if hs is SEND_PING_FRAME:
                await ws.ping()
            elif hs is not None and hs is not SILENT:
                await ws.send(hs if isinstance(hs, (str, bytes)) else compact(hs))
            async for msg in ws:
                conn.frames.put((time.monotonic(), msg))
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            conn.close_code = ws.close_code
            conn.closed_at = time.monotonic()
            conn.closed.set()
            conn.frames.put((conn.closed_at, _CLOSED))


class SilentTcpServer:
    """Accepts TCP connections and never answers: a dial that hangs."""

    def __init__(self) -> None:
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted: queue.Queue = queue.Queue()
        self._held: list[socket.socket] = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self) -> None:
        while True:
            try:
                s, _ = self.sock.accept()
            except OSError:
                return
            self._held.append(s)
            self.accepted.put(time.monotonic())

    def wait_accepted(self, timeout: float = 5.0) -> float:
        try:
            return self.accepted.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no TCP connection within {timeout}s") from None

    def close(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for s in self._held:
            s.close()


# --------------------------------------------------------------------------
# Runner side


# The runner sees no desktop unless a test gives it one: whatever display
# the test run itself has must not change the answers.
DESKTOP_VARS = ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS",
                "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR", "SWAYSOCK")


def clean_env(home: str, extra: dict[str, str | None] | None = None) -> dict[str, str]:
    """The runner's environment; a value of None in ``extra`` removes that variable."""
    env = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith("TOVRA_RUNNER_")
        and k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")
        and k not in DESKTOP_VARS
    }
    env["HOME"] = home
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


@dataclass
class Line:
    at: float
    text: str


@dataclass
class Runner:
    """A running ``tovra connect`` with its stderr captured line by line."""

    argv: list[str]
    env: dict[str, str]
    proc: subprocess.Popen = field(init=False)
    lines: list[Line] = field(default_factory=list)
    raw: bytearray = field(default_factory=bytearray)

    def __post_init__(self) -> None:
        self._cond = threading.Condition()
        self._eof = False
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(
            self.argv,
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        buf = b""
        fd = self.proc.stderr.fileno()
        while True:
            chunk = os.read(fd, 65536)
            now = time.monotonic()
            with self._cond:
                if not chunk:
                    if buf:
                        self.lines.append(Line(now, buf.decode("utf-8", "replace")))
                    self._eof = True
                    self._cond.notify_all()
                    return
                self.raw += chunk
                buf += chunk
                *done, buf = buf.split(b"\n")
                for b in done:
                    self.lines.append(Line(now, b.decode("utf-8", "replace")))
                self._cond.notify_all()

    # -- inspection
    def texts(self) -> list[str]:
        with self._cond:
            return [l.text for l in self.lines]

    def dump(self) -> str:
        return "\n".join(f"    | {t}" for t in self.texts())

    def wait_line(self, match: str | re.Pattern | Callable[[str], bool], timeout: float = 5.0,
                  start: int = 0) -> tuple[int, Line]:
        """Waits for a stderr line; ``match`` is an exact line, a regex or a predicate.

        Returns the line's index and the line; searching begins at ``start``.
        """
        if isinstance(match, str):
            pred = match.__eq__
        elif isinstance(match, re.Pattern):
            pred = lambda t: bool(match.fullmatch(t))  # noqa: E731
        else:
            pred = match
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self.lines):
                    if pred(self.lines[i].text):
                        return i, self.lines[i]
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    break
                self._cond.wait(left)
        state = "exited" if self.proc.poll() is not None else "still running"
        raise AssertionError(f"no stderr line matching {match!r} within {timeout}s ({state}); stderr:\n{self.dump()}")

    def wait_connected(self, runner_id: str = DEFAULT_RUNNER_ID, timeout: float = 5.0) -> Line:
        return self.wait_line(connected_line(runner_id), timeout)[1]

    # -- control
    def sigint(self) -> float:
        self.proc.send_signal(signal.SIGINT)
        return time.monotonic()

    def wait_exit(self, timeout: float = 5.0) -> int:
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"tovra still running after {timeout}s; stderr:\n{self.dump()}") from None
        self._reader.join(2)
        return code

    def kill(self) -> None:
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(5)
        self._reader.join(2)
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()


O_CLOEXEC = 0o2000000


def runner_fd_names(pid: int) -> list[str]:
    """The descriptors of the runner ``pid``, as names in /proc/<pid>/fd.

    The runner is not dumpable, so that its user's other programs cannot
    read it: its descriptors are open to root only, and a test that needs
    them is skipped for anyone else.
    """
    try:
        return os.listdir(f"/proc/{pid}/fdinfo")
    except PermissionError:
        pytest.skip("the runner's descriptors are open to root only (it is not dumpable)")


def inheritable_fds(pid: int) -> dict[int, str]:
    """The descriptors above 2 of process ``pid`` that its children would inherit, with their targets."""
    found = {}
    for name in runner_fd_names(pid):
        try:
            info = open(f"/proc/{pid}/fdinfo/{name}").read()
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except FileNotFoundError:
            continue  # closed while we looked
        flags = next(int(line.split()[1], 8) for line in info.splitlines() if line.startswith("flags:"))
        if int(name) > 2 and not flags & O_CLOEXEC:
            found[int(name)] = target
    return found


def make_tls_context(cert: str, key: str) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def make_cert(directory: str, name: str, san: str) -> tuple[str, str]:
    cert = os.path.join(directory, f"{name}.pem")
    key = os.path.join(directory, f"{name}.key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", f"/CN={name}", "-addext", f"subjectAltName={san}",
         "-keyout", key, "-out", cert],
        check=True, capture_output=True, timeout=60,
    )
    return cert, key


def answer_text(rid: str, type_: str, success: bool, payload: Any) -> str:
    """An answer exactly as the runner writes it: compact, members in name order, raw UTF-8."""
    body = {"id": rid, "payload": payload, "success": success, "type": type_ + "_result"}
    return json.dumps(body, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def ok_answer(rid: str, type_: str, payload: Any) -> str:
    return answer_text(rid, type_, True, payload)


def error_answer(rid: str, type_: str, error: str) -> str:
    return answer_text(rid, type_, False, {"error": error})


def sanitized(binary: str) -> bool:
    """True for a sanitizer build: it keeps freed memory on purpose and needs a
    large address space, so memory figures and limits mean nothing there."""
    with open(binary, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data
