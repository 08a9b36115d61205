#!/usr/bin/env bash
# Cross-builds the release for arm64 Linux with Debian's aarch64 toolchain
# and runs, under qemu-user, the unit tests and the end-to-end tests that
# need no desktop. Debian 12 or 13, as root or with sudo.
#
# It adds the arm64 architecture to dpkg and installs the :arm64 -dev
# packages beside the native ones; of them libyaml-cpp-dev cannot be
# installed for two architectures at once, so the native one is replaced:
# run it on a machine (or a chroot: scripts/fresh-check.sh --arm64) kept for
# this. The packages land in build/arm64/packages.
# Usage: scripts/cross-arm64.sh [TARGET...]   (default: everything; with
#   targets, only those are built, and only their tests run, e.g.
#   `tovra host_tests` for the runner's end-to-end tests and the update check's)
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

# Boost of the version scripts/setup.sh picks for this distribution.
if apt-cache show libboost1.83-dev >/dev/null 2>&1; then boost=1.83; else boost=1.81; fi
wlr=librust-wayland-protocols-dev
apt-cache show librust-wayland-protocols-wlr-dev >/dev/null 2>&1 && wlr=librust-wayland-protocols-wlr-dev
native=(
  cmake ninja-build pkg-config file dpkg-dev g++-aarch64-linux-gnu qemu-user-static
  libwayland-bin wayland-protocols "$wlr" libcli11-dev libexpected-dev
  python3 python3-pytest python3-websockets procps iproute2 ca-certificates openssl zsh
)
target=(
  "libboost$boost-dev" libssl-dev libyaml-cpp-dev libre2-dev libpcre2-dev libfmt-dev libspdlog-dev
  libcurl4-openssl-dev libsystemd-dev libspng-dev libx11-dev libxext-dev libxtst-dev libxrandr-dev
  libxres-dev libatspi2.0-dev libpipewire-0.3-dev libwayland-dev libxkbcommon-dev
  libgtest-dev libgmock-dev
)
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${native[@]}" "${target[@]/%/:arm64}"
echo "cross-arm64: set up in $((SECONDS - started)) s"

cmake --preset arm64
targets=("$@")
cmake --build --preset arm64 -j "$(nproc)" ${targets[@]:+--target "${targets[@]}"}
echo "cross-arm64: built in $((SECONDS - started)) s"
file build/arm64/tovra
/usr/bin/python3 scripts/check-release.py build/arm64/tovra
((${#targets[@]})) || cmake --build --preset arm64 --target package

# Not under the emulator: the desktop tests (X servers and compositors of
# the build machine); the memory test, which reads the resident size of what
# runs: qemu's own, with the emulated program inside; and the unit tests of
# a program that cannot start. glibc's posix_spawn learns why (ENOENT,
# ENOTDIR, EACCES) from a child that shares its memory until it execs
# (CLONE_VM|CLONE_VFORK); qemu-user runs that child as a plain fork, so the
# reason is lost and the spawn succeeds with a child that exits with 127.
# On arm64 hardware the same binaries report it as on x86_64.
spawn_errors=(ChildInhibitorTest.StartFailureNamesProgramAndSystemError ExecTest.ShellMissingFromPath
  '*/PathErrors.AWorkDirectoryThatIsAFileIsNotADirectory/*')
skip='^X11Desktop|^e2e\.test_computer_(x11|wayland|portal)|^e2e\.test_memory$'
skip+='|^ChildInhibitorTest\.StartFailureNamesProgramAndSystemError$|^ExecTest\.ShellMissingFromPath$'
skip+='|/PathErrors\.AWorkDirectoryThatIsAFileIsNotADirectory/'
tested=$SECONDS
if ((${#targets[@]})); then
  # The tests of what was built: the runner's end-to-end tests, and each
  # unit-test binary named, run under the emulator.
  status=0
  filter=-$(IFS=:; echo "${spawn_errors[*]}")
  for t in "${targets[@]}"; do
    if [ "$t" = tovra ]; then
      ctest --preset arm64 -j 2 -L e2e -E "$skip" || status=1
    else
      build/arm64/emulate "build/arm64/tests/$t" --gtest_brief=1 --gtest_filter="$filter" || status=1
    fi
  done
  [ "$status" -eq 0 ] || exit 1
else
  ctest --preset arm64 -j 2 -E "$skip"
fi
echo "cross-arm64: tested in $((SECONDS - tested)) s (all: $((SECONDS - started)) s)"
