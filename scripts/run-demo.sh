#!/usr/bin/env bash
# Sets up, builds and runs the main job: a runner session of `tovra connect`
# against the bundled development server in demo mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target tovra
exec bash scripts/demo.sh build/release/tovra
