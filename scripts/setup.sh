#!/usr/bin/env bash
# Installs what tovra needs to build, test and benchmark. Safe to run again.
# `--dry-run` has apt resolve what it would install, and installs nothing.
set -euo pipefail
dry_run=""
portal=""
for arg in "$@"; do
  case $arg in
    --dry-run) dry_run=1 ;;
    --portal-e2e) portal=1 ;;
    *) echo "setup: unknown option $arg" >&2; exit 2 ;;
  esac
done

debian_packages=(
  build-essential cmake ninja-build pkg-config clang
  libssl-dev libspdlog-dev libfmt-dev libyaml-cpp-dev libcli11-dev
  libre2-dev libpcre2-dev libexpected-dev libcurl4-openssl-dev libsystemd-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-websockets python3-dbus python3-gi python3-yaml dbus-daemon
  ca-certificates openssl procps iproute2 hyperfine ripgrep fd-find
  dpkg-dev file zsh groff-base man-db systemd debootstrap
  libspng-dev libx11-dev libxext-dev libxtst-dev libxrandr-dev libxres-dev libatspi2.0-dev
  xvfb xdotool openbox x11-xserver-utils xterm python3-pil python3-tk
  gir1.2-gtk-3.0 at-spi2-core
  libwayland-dev wayland-protocols libxkbcommon-dev sway wtype grim foot
  libpipewire-0.3-dev
)

# `setup.sh --portal-e2e` adds what the portal's end-to-end tests need
# (scripts/portal-e2e.sh): a headless GNOME compositor and PipeWire.
if [ -n "$portal" ]; then
  debian_packages+=(mutter pipewire pipewire-bin wireplumber)
fi

brew_packages=(
  cmake ninja pkg-config boost openssl@3 spdlog fmt yaml-cpp cli11 re2 pcre2
  tl-expected curl googletest google-benchmark hyperfine ripgrep fd
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
candidate() { apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p' | grep -v '(none)'; }
boost_new_enough() { [ "${1#1.}" -ge 81 ] 2>/dev/null; }

# Boost 1.81 or newer (Asio's awaitable operators), of one version: the one
# already installed, else the distribution's default when it is new enough
# (Debian 13, Ubuntu 24.04: 1.83), else the oldest new-enough one it offers
# (Debian 12: 1.81 beside its default 1.74).
boost_version() {
  local v
  v=$(dpkg-query -W -f='${Package} ${Status}\n' 'libboost1.*-dev' 2>/dev/null |
    sed -n 's/^libboost\(1\.[0-9]*\)-dev install ok installed$/\1/p' | sort -V | tail -n 1)
  if [ -z "$v" ] || ! boost_new_enough "$v"; then
    v=$(apt-cache depends libboost-dev 2>/dev/null | sed -n 's/^ *Depends: libboost\(1\.[0-9]*\)-dev$/\1/p')
  fi
  if [ -z "$v" ] || ! boost_new_enough "$v"; then
    v=$(apt-cache search --names-only '^libboost1\.[0-9]+-dev$' | sed -n 's/^libboost\(1\.[0-9]*\)-dev .*/\1/p' |
      sort -V | while read -r b; do boost_new_enough "$b" && echo "$b"; done | head -n 1)
  fi
  echo "$v"
}

# The wlroots protocols' XML: a package of its own since Debian 13, inside
# the generic Rust one before (cmake/wayland.cmake finds either).
wlr_protocols_package() {
  if installed librust-wayland-protocols-wlr-dev || [ -n "$(candidate librust-wayland-protocols-wlr-dev)" ]; then
    echo librust-wayland-protocols-wlr-dev
  else
    echo librust-wayland-protocols-dev
  fi
}

case "$(uname -s)" in
  Linux)
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    # A fresh system has no package lists until its first update.
    apt_updated=""
    if ! compgen -G "/var/lib/apt/lists/*_Packages" >/dev/null; then
      $sudo apt-get update -qq
      apt_updated=1
    fi
    boost=$(boost_version)
    if [ -z "$boost" ]; then
      echo "setup: this system offers no Boost 1.81 or newer (libboost1.81-dev or later)" >&2
      exit 1
    fi
    # Of Boost: Asio (headers), and JSON as a benchmark's baseline.
    debian_packages+=("libboost$boost-dev" "libboost-json$boost-dev" "$(wlr_protocols_package)")
    missing=()
    for p in "${debian_packages[@]}"; do
      installed "$p" || missing+=("$p")
    done
    if [ -n "$dry_run" ]; then
      echo "setup: Boost $boost; would install ${#missing[@]} of ${#debian_packages[@]} packages"
      ((${#missing[@]})) || exit 0
      [ -n "$apt_updated" ] || $sudo apt-get update -qq
      apt-get install -s --no-install-recommends "${missing[@]}" | grep -c '^Inst' |
        sed 's/^/setup: with their dependencies, packages: /'
    elif ((${#missing[@]})); then
      [ -n "$apt_updated" ] || $sudo apt-get update -qq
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
