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
# lost-X-server test (X11Desktop.LosingTheServer...) crashed once in a loaded
# parallel run and has not been reproduced on its own since.
ctest --preset "$preset" -j 2 --repeat until-pass:2
