#!/usr/bin/env bash
# Installs what tovra needs to build, test and benchmark. Safe to run again.
set -euo pipefail

debian_packages=(
  build-essential cmake ninja-build pkg-config clang
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libspdlog-dev libfmt-dev libyaml-cpp-dev libcli11-dev
  libre2-dev libpcre2-dev libexpected-dev libcurl4-openssl-dev libsystemd-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-websockets python3-dbus python3-gi dbus-daemon
  ca-certificates openssl procps hyperfine ripgrep fd-find
  dpkg-dev file zsh groff-base man-db systemd
  libspng-dev libx11-dev libxext-dev libxtst-dev libxrandr-dev libxres-dev libatspi2.0-dev
  xvfb xdotool openbox x11-xserver-utils xterm python3-pil python3-tk
  gir1.2-gtk-3.0 at-spi2-core
  libwayland-dev wayland-protocols librust-wayland-protocols-dev libxkbcommon-dev sway wtype grim
  foot
  libpipewire-0.3-dev
)

# `setup.sh --portal-e2e` adds what the portal's end-to-end tests need
# (scripts/portal-e2e.sh): a headless GNOME compositor and PipeWire.
if [ "${1:-}" = "--portal-e2e" ]; then
  debian_packages+=(mutter pipewire pipewire-bin wireplumber)
fi

brew_packages=(
  cmake ninja pkg-config boost openssl@3 spdlog fmt yaml-cpp cli11 re2 pcre2
  tl-expected curl googletest google-benchmark hyperfine ripgrep fd
)

case "$(uname -s)" in
  Linux)
    missing=()
    for p in "${debian_packages[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
      sudo=""
      [ "$(id -u)" -eq 0 ] || sudo="sudo"
      export DEBIAN_FRONTEND=noninteractive
      $sudo apt-get update -qq
      $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
    ;;
  Darwin)
    # Untested: the Homebrew equivalents of the Debian packages above.
    brew install "${brew_packages[@]}"
    /usr/bin/python3 -m pip install --user pytest websockets
    ;;
  *)
    echo "setup: unsupported system $(uname -s)" >&2
    exit 1
    ;;
esac
