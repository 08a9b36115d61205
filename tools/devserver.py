#!/usr/bin/python3
"""A development stand-in for the Tovra service, on loopback.

Point a runner at it and drive the runner by hand, or let it run a scripted
demo session:

    tools/devserver.py                      # interactive, ws://127.0.0.1:8765
    tovra connect --url ws://127.0.0.1:8765/tovra/ws/v1/runner --token dev-token

    tools/devserver.py --demo --once        # scripted session, then exit

Interactive input, one line each:

    exec {"command": "ls -la"}
    read_file {"path": "a.txt"}
    list_files {"path": ""}
    :raw {"id":"x","type":"nope"}     send a text frame as typed
    :close [code]                      close the runner's connection (default 1000)
    :term ID [program [args...]]       open a terminal session sized like this one and attach to it
    :attach ID                         attach this terminal to a running session
                                       (raw keyboard in, screen out; Ctrl-] detaches,
                                       the session keeps running)
    :help, :quit

Requests get a fresh id; the matching response is printed when it arrives.
Run it with Debian's interpreter (/usr/bin/python3), which has websockets.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import http
import json
import os
import shlex
import signal
import ssl
import sys
import termios
import threading
import tty
import urllib.parse
import warnings
from typing import Any, Callable

import websockets.datastructures
import websockets.exceptions

# The server API that websockets 10 (Debian 12) calls its own and 14 and
# later (Debian 13: 15) keep as "legacy": process_request(path, headers),
# handler(ws, path). Its deprecation notice says nothing to act on here.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import websockets.legacy.server as ws_server

RUNNER_PATH = "/tovra/ws/v1/runner"
REPLACED = 4002
SHOWN_STRING = 400  # longer strings are shortened when printed
DETACH = b"\x1d"  # Ctrl-]


class Printer:
    def __init__(self, stream=sys.stdout):
        self.stream = stream
        self.colour = stream.isatty()

    def _c(self, code: str, text: str) -> str:
        return f"\x1b[{code}m{text}\x1b[0m" if self.colour else text

    def line(self, text: str = "") -> None:
        print(text, file=self.stream, flush=True)

    def status(self, text: str) -> None:
        self.line(self._c("36", "● ") + text)

    def good(self, text: str) -> None:
        self.line(self._c("32", "✔ ") + text)

    def bad(self, text: str) -> None:
        self.line(self._c("31", "✖ ") + text)

    def dim(self, text: str) -> None:
        self.line(self._c("2", text))

    def message(self, arrow: str, title: str, value: Any) -> None:
        colour = "33" if arrow == "→" else "35"
        self.line(self._c(colour, f"{arrow} {title}"))
        body = json.dumps(shorten(value), indent=2, ensure_ascii=False)
        for l in body.splitlines():
            self.line("    " + l)


def shorten(value: Any) -> Any:
    if isinstance(value, str) and len(value) > SHOWN_STRING:
        return value[:SHOWN_STRING] + f"… ({len(value) - SHOWN_STRING} more characters)"
    if isinstance(value, list):
        return [shorten(v) for v in value]
    if isinstance(value, dict):
        return {k: shorten(v) for k, v in value.items()}
    return value


class DevServer:
    def __init__(self, args: argparse.Namespace, out: Printer):
        self.args = args
        self.out = out
        self.runner: ws_server.WebSocketServerProtocol | None = None
        self.connected = asyncio.Event()
        self.info: asyncio.Future | None = None
        self.pending: dict[str, asyncio.Future] = {}
        self.next_id = 1
        self.done = asyncio.Event()
        self.status = 0
        self.attached: str | None = None  # session whose screen is ours
        self.saved_tty = None
        self.output_waiters: dict[str, asyncio.Queue] = {}  # session -> its events, for the demo

    # -- upgrade and connection
    async def process_request(self, path: str, headers):
        url = urllib.parse.urlsplit(path)
        if url.path != RUNNER_PATH:
            self.out.bad(f"refused upgrade on {url.path!r}: the runner endpoint is {RUNNER_PATH}")
            return http.HTTPStatus.NOT_FOUND, websockets.datastructures.Headers(), b"not found\n"
        token = urllib.parse.parse_qs(url.query).get("token", [""])[-1]
        if self.args.token is not None and token != self.args.token:
            self.out.bad("refused upgrade: wrong runner token")
            return http.HTTPStatus.UNAUTHORIZED, websockets.datastructures.Headers(), b"invalid token\n"
        return None

    async def handle(self, ws, path: str) -> None:
        if self.runner is not None:
            self.out.status("another runner connected; replacing the current one")
            await self.runner.close(REPLACED, "replaced by new runner connection")
        self.runner = ws
        self.info = asyncio.get_running_loop().create_future()
        peer = "%s:%s" % ws.remote_address[:2]
        self.out.good(f"runner connected from {peer}")
        await ws.send(json.dumps({"type": "connected", "runner_id": self.args.runner_id}))
        self.connected.set()
        try:
            async for message in ws:
                await self.on_message(ws, message)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            code = ws.close_code
            self.out.status(f"runner disconnected (close code {code})")
            if self.runner is ws:
                self.runner = None
                self.connected.clear()
                for f in self.pending.values():
                    if not f.done():
                        f.set_exception(ConnectionError("runner disconnected"))
                self.pending.clear()
                if self.args.once and not self.args.demo:
                    self.done.set()

    async def on_message(self, ws, message: str | bytes) -> None:
        if isinstance(message, bytes):
            self.out.bad(f"binary frame of {len(message)} bytes (runners send text only)")
            return
        try:
            value = json.loads(message)
        except ValueError as e:
            self.out.bad(f"frame that is not JSON ({e}): {message[:200]!r}")
            return
        kind = value.get("type") if isinstance(value, dict) else None
        if kind == "ping":
            await ws.send('{"type":"pong"}')
            self.out.dim("  keepalive ping ← answered with pong")
        elif kind == "pong":
            self.out.dim("  keepalive pong")
        elif kind == "info":
            payload = value.get("payload") or {}
            self.out.good("runner info: " + ", ".join(f"{k}={json.dumps(v, ensure_ascii=False)}" for k, v in payload.items()))
            if self.info and not self.info.done():
                self.info.set_result(payload)
        elif isinstance(value, dict) and "id" in value and "success" in value:
            if self.attached is None:
                    self.out.message("←", f"{kind} (id {value['id']}, {'ok' if value['success'] else 'failed'})",
                                 value.get("payload"))
            f = self.pending.pop(value["id"], None)
            if f and not f.done():
                f.set_result(value)
        elif kind in ("pty_output", "pty_exit") and isinstance(value.get("payload"), dict):
            self.on_terminal_event(kind, value["payload"])
        else:
            self.out.message("←", f"event {kind}", value.get("payload") if isinstance(value, dict) else value)

    def on_terminal_event(self, kind: str, payload: dict) -> None:
        sid = payload.get("session_id")
        waiter = self.output_waiters.get(sid)
        if waiter is not None:
            waiter.put_nowait((kind, payload))
        if sid == self.attached:
            if kind == "pty_output":
                os.write(sys.stdout.fileno(), base64.b64decode(payload.get("data", "")))
            else:
                self.detach(f"session {sid} ended with exit code {payload.get('exit_code')}")
            return
        if waiter is not None:
            return
        if kind == "pty_output":
            text = base64.b64decode(payload.get("data", "")).decode("utf-8", "replace")
            self.out.dim(f"  [{sid}] " + text.replace("\r\n", "\n").rstrip("\n").replace("\n", f"\n  [{sid}] "))
        else:
            self.out.status(f"terminal {sid} ended with exit code {payload.get('exit_code')}")

    # -- attaching the local terminal to a session
    def attach(self, sid: str) -> None:
        if not sys.stdin.isatty():
            self.out.bad("attaching needs a terminal on standard input")
            return
        self.out.status(f"attached to {sid}; Ctrl-] detaches")
        self.saved_tty = termios.tcgetattr(sys.stdin.fileno())
        tty.setraw(sys.stdin.fileno())
        self.attached = sid
        asyncio.get_running_loop().add_signal_handler(signal.SIGWINCH, self.send_size)
        self.send_size()

    def detach(self, why: str) -> None:
        if self.attached is None:
            return
        self.attached = None
        if self.saved_tty is not None:
            termios.tcsetattr(sys.stdin.fileno(), termios.TCSADRAIN, self.saved_tty)
            self.saved_tty = None
        asyncio.get_running_loop().remove_signal_handler(signal.SIGWINCH)
        self.out.line()
        self.out.status(f"detached: {why}")

    def send_size(self) -> None:
        if self.attached is None or self.runner is None:
            return
        size = os.get_terminal_size(sys.stdin.fileno())
        if not (size.columns and size.lines):
            return
        asyncio.ensure_future(self.send_quietly("pty_resize", {"session_id": self.attached,
                                                                "cols": size.columns, "rows": size.lines}))

    async def send_quietly(self, kind: str, payload: Any) -> None:
        """A request whose answer is shown only when it failed."""
        if self.runner is None:
            return
        rid = str(self.next_id)
        self.next_id += 1
        future = asyncio.get_running_loop().create_future()
        self.pending[rid] = future
        await self.runner.send(json.dumps({"id": rid, "type": kind, "payload": payload}))
        try:
            answer = await asyncio.wait_for(future, 60)
        except (ConnectionError, asyncio.TimeoutError):
            return
        finally:
            self.pending.pop(rid, None)
        if not answer.get("success"):
            self.detach(f"{kind}: {answer.get('payload', {}).get('error')}")

    async def keys(self, data: bytes) -> None:
        """Bytes typed while attached."""
        sid = self.attached
        if DETACH in data:
            data = data.split(DETACH)[0]
            self.detach("Ctrl-]")
        if data and sid is not None:
            await self.send_quietly("pty_input", {"session_id": sid, "data": base64.b64encode(data).decode()})

    # -- requests
    async def request(self, kind: str, payload: Any, timeout: float = 60) -> dict:
        if self.runner is None:
            raise ConnectionError("no runner connected")
        rid = str(self.next_id)
        self.next_id += 1
        future = asyncio.get_running_loop().create_future()
        self.pending[rid] = future
        message = {"id": rid, "type": kind, "payload": payload}
        self.out.message("→", f"{kind} (id {rid})", payload)
        await self.runner.send(json.dumps(message, ensure_ascii=False))
        try:
            return await asyncio.wait_for(future, timeout)
        finally:
            self.pending.pop(rid, None)

    async def command(self, text: str) -> None:
        text = text.strip()
        if not text:
            return
        if text.startswith(":"):
            word, _, rest = text[1:].partition(" ")
            if word == "help":
                self.out.line(__doc__.split("Interactive input, one line each:")[1].split("Requests get")[0].rstrip())
            elif word == "quit":
                self.done.set()
            elif word == "close":
                if self.runner:
                    await self.runner.close(int(rest or 1000))
                else:
                    self.out.bad("no runner connected")
            elif word in ("term", "attach"):
                words = shlex.split(rest)
                if not words:
                    self.out.bad(f"usage: :{word} ID" + (" [program [args...]]" if word == "term" else ""))
                elif self.runner is None:
                    self.out.bad("no runner connected")
                elif word == "attach":
                    self.attach(words[0])
                else:
                    asyncio.ensure_future(self.open_terminal(words[0], words[1:]))
            elif word == "raw":
                if self.runner:
                    await self.runner.send(rest)
                else:
                    self.out.bad("no runner connected")
            else:
                self.out.bad(f"unknown command :{word} (try :help)")
            return
        kind, _, rest = text.partition(" ")
        try:
            payload = json.loads(rest) if rest.strip() else None
        except ValueError as e:
            self.out.bad(f"payload is not JSON: {e}")
            return
        if self.runner is None:
            self.out.bad("no runner connected")
            return
        # fire and forget: the response is printed when it arrives
        asyncio.ensure_future(self._request_quietly(kind, payload))

    async def open_terminal(self, sid: str, argv: list[str]) -> None:
        size = os.get_terminal_size(sys.stdin.fileno()) if sys.stdin.isatty() else os.terminal_size((80, 24))
        payload: dict[str, Any] = {"session_id": sid}
        if size.columns and size.lines:  # else the runner's 80 x 24
            payload.update(cols=size.columns, rows=size.lines)
        if argv:
            payload["command"] = argv[0]
            payload["args"] = argv[1:]
        try:
            answer = await self.request("pty_create", payload)
        except (ConnectionError, asyncio.TimeoutError, websockets.exceptions.ConnectionClosed) as e:
            self.out.bad(f"pty_create: {e or type(e).__name__}")
            return
        if answer.get("success"):
            self.attach(sid)

    async def _request_quietly(self, kind: str, payload: Any) -> None:
        try:
            await self.request(kind, payload, timeout=3600)
        except (ConnectionError, asyncio.TimeoutError, websockets.exceptions.ConnectionClosed) as e:
            self.out.bad(f"{kind}: {e or type(e).__name__}")

    # -- scripted session
    async def demo_terminal(self) -> str | None:
        """Opens a terminal, runs a command in it and prints what it showed."""
        sid = "demo-term"
        self.output_waiters[sid] = asyncio.Queue()
        try:
            answer = await self.request("pty_create", {"session_id": sid, "command": "sh", "cols": 100, "rows": 30})
            if not answer.get("success"):
                return f"create failed: {answer.get('payload')}"
            command = "echo hello from a terminal; stty size; exit 0\n"
            answer = await self.request("pty_input", {"session_id": sid, "data": base64.b64encode(command.encode()).decode()})
            if not answer.get("success"):
                return f"input failed: {answer.get('payload')}"
            output, code = await _terminal_events(self, sid, 30)
        except (ConnectionError, asyncio.TimeoutError, websockets.exceptions.ConnectionClosed) as e:
            return f"no answer ({e or type(e).__name__})"
        finally:
            self.output_waiters.pop(sid, None)
        text = output.decode("utf-8", "replace").replace("\r\n", "\n")
        self.out.status("demo: the terminal showed:")
        for l in text.rstrip("\n").split("\n"):
            self.out.line("    | " + l)
        self.out.status(f"demo: the terminal's program ended with exit code {code}")
        if "hello from a terminal\n" not in text or "30 100\n" not in text or code != 0:
            return "unexpected output or exit code"
        return None

    async def demo(self) -> None:
        self.out.status("demo: waiting for a runner")
        await self.connected.wait()
        info = await asyncio.wait_for(self.info, 30)
        self.out.status(f"demo: runner works in {info.get('work_dir')}")
        content = "Hello from the development server\nsecond line\n"
        steps: list[tuple[str, Any, Callable[[dict], str | None]]] = [
            ("write_file", {"path": "tovra-demo/hello.txt", "content": content},
             lambda r: expect_success(r) or expect(r["payload"] == {}, "payload is not {}")),
            ("read_file", {"path": "tovra-demo/hello.txt"},
             lambda r: expect_success(r) or expect(r["payload"].get("content") == content, "content differs")),
            ("write_file_bytes", {"path": "tovra-demo/bytes.bin", "data": base64.b64encode(bytes(range(8))).decode()},
             expect_success),
            ("read_file_bytes", {"path": "tovra-demo/bytes.bin"},
             lambda r: expect_success(r) or expect(base64.b64decode(r["payload"].get("data", "")) == bytes(range(8)),
                                                   "bytes differ")),
            ("list_files", {"path": "tovra-demo"},
             lambda r: expect_success(r) or expect(
                 sorted(f.get("name") for f in r["payload"].get("files", [])) == ["bytes.bin", "hello.txt"],
                 "listing differs")),
            ("exec", {"command": "uname -a; echo hello", "timeout": 10},
             lambda r: expect_success(r) or expect(
                 r["payload"].get("exit_code") == 0 and r["payload"].get("stdout", "").endswith("hello\n"),
                 "unexpected exit code or output")),
            ("find_files", {"root": "tovra-demo", "pattern": "*.txt"},
             lambda r: expect_success(r) or expect(r["payload"].get("files") == ["tovra-demo/hello.txt"],
                                                   "unexpected file list")),
            ("search_in_files", {"root": "tovra-demo", "pattern": "^second", "include": "*.txt"},
             lambda r: expect_success(r) or expect(
                 r["payload"].get("matches") == [{"content": "second line", "file": "tovra-demo/hello.txt", "line": 2}],
                 "unexpected matches")),
            ("teleport", {"to": "mars"},
             lambda r: expect(r.get("success") is False
                              and r.get("payload") == {"error": "unknown request type: teleport"},
                              "unknown type was not refused as expected")),
        ]
        failures = 0
        for kind, payload, check in steps:
            try:
                response = await self.request(kind, payload, timeout=30)
            except (ConnectionError, asyncio.TimeoutError, websockets.exceptions.ConnectionClosed) as e:
                self.out.bad(f"demo: {kind}: no response ({e or type(e).__name__})")
                failures += 1
                break
            problem = check(response)
            if problem:
                self.out.bad(f"demo: {kind}: {problem}")
                failures += 1
            else:
                self.out.good(f"demo: {kind} ok")
        if not failures:
            problem = await self.demo_terminal()
            if problem:
                self.out.bad(f"demo: terminal: {problem}")
                failures += 1
            else:
                self.out.good("demo: terminal ok")
        steps_run = len(steps) + 1
        if self.runner is not None:
            await self.runner.close(1000, "demo finished")
        if failures:
            self.out.bad(f"demo: {failures} of {steps_run} steps failed")
            self.status = 1
        else:
            self.out.good(f"demo: all {steps_run} steps passed")
        self.done.set()


async def _terminal_events(server: "DevServer", sid: str, timeout: float) -> tuple[bytes, int | None]:
    events = server.output_waiters[sid]
    output = b""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        kind, payload = await asyncio.wait_for(events.get(), max(deadline - loop.time(), 0.01))
        if kind == "pty_exit":
            return output, payload.get("exit_code")
        output += base64.b64decode(payload.get("data", ""))


def expect(ok: bool, problem: str) -> str | None:
    return None if ok else problem


def expect_success(response: dict) -> str | None:
    if response.get("success") is not True:
        return f"failed: {response.get('payload')}"
    return None


def read_stdin(loop: asyncio.AbstractEventLoop, server: DevServer) -> None:
    """Lines are commands; while a session is attached, bytes are keys."""
    line = b""
    fd = sys.stdin.fileno()
    while True:
        data = os.read(fd, 4096)
        if not data:
            return
        if server.attached is not None:
            asyncio.run_coroutine_threadsafe(server.keys(data), loop).result()
            continue
        line += data
        while b"\n" in line:
            text, line = line.split(b"\n", 1)
            asyncio.run_coroutine_threadsafe(server.command(text.decode("utf-8", "replace")), loop).result()


async def main(args: argparse.Namespace) -> int:
    out = Printer()
    server = DevServer(args, out)
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    listener = await ws_server.serve(
        server.handle, args.host, args.port, ssl=tls, process_request=server.process_request,
        ping_interval=None, max_size=None, compression=None,
    )
    port = listener.sockets[0].getsockname()[1]
    host = f"[{args.host}]" if ":" in args.host else args.host
    url = f"{'wss' if tls else 'ws'}://{host}:{port}{RUNNER_PATH}"
    if args.print_url:
        out.line(url)
    out.status(f"listening on {url}")
    command = f"tovra connect --url {url} --token {shlex.quote(args.token or 'dev-token')}"
    if tls:
        # The runner trusts the system's authorities only: point it at the
        # certificate (or the private authority that signed it).
        trust = os.path.abspath(args.tls_ca or args.tls_cert)
        command = f"SSL_CERT_FILE={shlex.quote(trust)} {command}"
    out.dim(f"  connect a runner with: {command}")

    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, server.done.set)
    if args.demo:
        demo = asyncio.ensure_future(server.demo())
    elif sys.stdin is not None and not sys.stdin.closed:
        threading.Thread(target=read_stdin, args=(loop, server), daemon=True).start()
    await server.done.wait()
    server.detach("quitting")
    if args.demo and not demo.done():
        demo.cancel()
    listener.close()
    await listener.wait_closed()
    return server.status


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description="Development stand-in for the Tovra runner service.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8765, help="0 picks a free port")
    p.add_argument("--token", help="expected runner token; upgrades with another token get 401 (default: any)")
    p.add_argument("--runner-id", default="dev-runner", help="runner id sent in the handshake message")
    p.add_argument("--demo", action="store_true",
                   help="run a scripted session against the first runner, close it with 1000 and exit (1 if a step failed)")
    p.add_argument("--once", action="store_true", help="exit when the runner disconnects (a demo always ends with its session)")
    p.add_argument("--tls-cert", help="certificate (PEM) to serve wss with")
    p.add_argument("--tls-key", help="private key (PEM) for --tls-cert")
    p.add_argument("--tls-ca", help="certificate (PEM) of the authority that signed --tls-cert, for the printed "
                                    "connect command (default: --tls-cert itself, for a self-signed one)")
    p.add_argument("--print-url", action="store_true", help="print the runner URL alone as the first output line")
    args = p.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    return args


if __name__ == "__main__":
    sys.exit(asyncio.run(main(parse_args())))
