#!/usr/bin/env bash
# Runs one scripted session: the development server in demo mode on a free
# loopback port, and `tovra connect` against it with a throw-away work
# directory. Builds nothing.
# Usage: scripts/demo.sh [path/to/tovra]   (default build/release/tovra)
# Exits with the development server's status: 0 when every demo step passed.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build/release/tovra}"
python=/usr/bin/python3

if [ ! -x "$bin" ]; then
  echo "demo: no tovra binary at $bin" >&2
  exit 2
fi

tmp="$(mktemp -d)"
server_pid=""
runner_pid=""
cleanup() {
  [ -n "$runner_pid" ] && kill "$runner_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port="$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"$python" tools/devserver.py --demo --once --port "$port" --token demo-token &
server_pid=$!

# wait until the server listens (at most 10 s)
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$server_pid" 2>/dev/null || { wait "$server_pid"; exit $?; }
  sleep 0.1
done

mkdir -p "$tmp/home" "$tmp/work"
HOME="$tmp/home" "$bin" connect --no-update-check --token demo-token \
  --url "ws://127.0.0.1:$port/tovra/ws/v1/runner" --work-dir "$tmp/work" &
runner_pid=$!

# the server ends the session when the demo is over; stop waiting after 2 minutes
status=0
for _ in $(seq 1200); do
  kill -0 "$server_pid" 2>/dev/null || break
  if ! kill -0 "$runner_pid" 2>/dev/null; then
    # the runner ended first: give the server a moment, then give up
    sleep 1
    kill -0 "$server_pid" 2>/dev/null && { echo "demo: tovra exited before the demo finished" >&2; exit 1; }
    break
  fi
  sleep 0.1
done
if kill -0 "$server_pid" 2>/dev/null; then
  echo "demo: timed out" >&2
  exit 1
fi
wait "$server_pid" || status=$?
server_pid=""
# the runner ends by itself after the server's close frame
for _ in $(seq 50); do kill -0 "$runner_pid" 2>/dev/null || break; sleep 0.1; done
runner_status=0
if kill -0 "$runner_pid" 2>/dev/null; then
  echo "demo: tovra still running after the session ended" >&2
  runner_status=1
else
  wait "$runner_pid" || runner_status=$?
fi
runner_pid=""
[ "$runner_status" -eq 0 ] || echo "demo: tovra exited with status $runner_status" >&2
exit "$status"
