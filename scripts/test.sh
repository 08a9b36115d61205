#!/usr/bin/env bash
# Sets up, builds (release) and runs every test: unit and end-to-end.
# Usage: scripts/test.sh [preset]   (release, debug, asan or tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
bash scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
# The desktop tests drive real X servers, compositors and windows: on a
# loaded machine a window may take its events later than a test waits, so
# they run one at a time, and one of them that fails is run once more
# before it counts as failed.
# Every other test counts at its first run, so that flakiness in the core
# shows.
desktop='^X11Desktop|^e2e\.test_computer_(x11|wayland|wayland_input|wayland_desktop|portal)$'
status=0
ctest --preset "$preset" -j 2 -E "$desktop" || status=$?
ctest --preset "$preset" -j 1 -R "$desktop" --repeat until-pass:2 || status=$?
exit "$status"
