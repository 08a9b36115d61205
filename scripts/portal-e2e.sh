#!/usr/bin/env bash
# Computer use through the desktop portal, end to end, on a headless mutter
# (GNOME) with PipeWire: tests/e2e/test_computer_portal.py. Not part of CI:
# mutter, PipeWire and WirePlumber are large. Installs them when missing
# (Debian), builds the release binary and runs the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(mutter pipewire pipewire-bin wireplumber dbus-daemon python3-dbus python3-gi gir1.2-gtk-3.0)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target tovra
cd tests/e2e
TOVRA_PORTAL_E2E=1 TOVRA_BIN="$PWD/../../build/release/tovra" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider test_computer_portal.py "$@"
