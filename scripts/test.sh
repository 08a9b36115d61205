#!/usr/bin/env bash
# Sets up, builds (release) and runs every test: unit and end-to-end.
# Usage: scripts/test.sh [preset]   (release, debug, asan or tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
bash scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j 2
