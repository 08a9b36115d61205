#!/usr/bin/env bash
# Sets up, builds (release) and runs every test: unit and end-to-end.
# Usage: scripts/test.sh [preset]   (release, debug, asan or tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
bash scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
# A test that fails is run once more before it counts as failed: the
# desktop tests drive real X servers and windows, and on a loaded machine a
# window may take its events later than a test waits. (The lost-X-server
# test's crash, once the reason for this, was a display number reused by
# another server, and is mended.)
ctest --preset "$preset" -j 2 --repeat until-pass:2
