#!/usr/bin/env bash
# Computer use through the desktop portal, end to end, on a headless mutter
# (GNOME) with PipeWire: tests/e2e/test_computer_portal.py. Not part of CI:
# mutter, PipeWire and WirePlumber are large. Installs them when missing
# (Debian), builds the release binary and runs the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --portal-e2e

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target tovra
cd tests/e2e
TOVRA_PORTAL_E2E=1 TOVRA_BIN="$PWD/../../build/release/tovra" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider test_computer_portal.py "$@"
