#!/usr/bin/env bash
# Runs the README's two commands as a new user would, on fresh systems:
# for each Debian release named, a minimal debootstrap chroot, an ordinary
# user with sudo, a clean copy of the committed tree in its home, then
# `bash scripts/run-demo.sh` and `bash scripts/test.sh` as that user.
# Run it before resolving any issue that adds a dependency.
#
# Usage (as root): scripts/fresh-check.sh [options] RELEASE...   (bookworm, trixie)
#   --build-only       run set-up, the build and the unit tests only (no demo, no e2e)
#   --arm64            run scripts/cross-arm64.sh instead (cross-build, tests under
#                      qemu; $TOVRA_ARM64_TARGETS limits it to those targets)
#   --setup-only       only have apt resolve what scripts/setup.sh would install
#                      (a few minutes: what CI runs)
#   --release DIR      then install the .deb in DIR (build/release/packages of
#                      a release build) with apt, remove it, unpack the
#                      .tar.gz in DIR into /usr/local and run the end-to-end
#                      tests against that binary
#   --ccache DIR       share this compiler cache with the chroot (speed only)
#   --ccache-ro DIR    the same, read-only (a cache that others write to; the
#                      user's LANG is then this shell's, as ccache hashes it)
#   --keep             leave the chroot in place (it is made anew each run)
#   --reuse            run again in a chroot left by --keep, with the tree copied
#                      anew (for trying a fix; the check itself is a fresh run)
# Chroots go to $TOVRA_CHROOTS (default /var/tmp/tovra-chroots), packages are
# cached in $TOVRA_CHROOTS/apt-RELEASE; the mirror is the one apt uses here
# ($TOVRA_MIRROR overrides it). The logs are left in $TOVRA_CHROOTS/RELEASE.log.
#
# Sway and Xvfb need in the chroot what a booted system has: /proc, /sys,
# /dev with its own /dev/pts and a /dev/shm, and a tmpfs on /run (runtime
# directories, D-Bus). All are mounted here and taken down at the end.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
root_dir=${TOVRA_CHROOTS:-/var/tmp/tovra-chroots}
user=tester
mode=full
release_dir=""
ccache_dir=""
ccache_ro=""
keep=""
reuse=""
releases=()
while (($#)); do
  case $1 in
    --build-only) mode=build ;;
    --arm64) mode=arm64 ;;
    --setup-only) mode=setup ;;
    --release) release_dir=$(realpath "$2"); shift ;;
    --ccache) ccache_dir=$(realpath "$2"); shift ;;
    --ccache-ro) ccache_dir=$(realpath "$2") ccache_ro=1; shift ;;
    --keep) keep=1 ;;
    --reuse) reuse=1 keep=1 ;;
    -*) echo "fresh-check: unknown option $1" >&2; exit 2 ;;
    *) releases+=("$1") ;;
  esac
  shift
done
((${#releases[@]})) || { sed -n '2,16p' "$0" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "fresh-check: run as root (debootstrap, chroot, mount)" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "fresh-check: needs debootstrap (apt-get install debootstrap)" >&2; exit 2; }

mirror=${TOVRA_MIRROR:-$( (cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true) |
  awk '/^URIs:/ || /^deb / {print $2}' |
  grep -v security | head -n 1 || true)}
mirror=${mirror:-http://deb.debian.org/debian}

mounted=()
dir=""
teardown() {
  [ -n "$dir" ] || return 0
  # Whatever the tests left running inside (a D-Bus daemon, a compositor).
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$dir" ] && kill -9 "${p#/proc/}" 2>/dev/null
  done
  sleep 0.5
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[i]}" 2>/dev/null || true
  done
  mounted=()
  [ -n "$keep" ] || rm -rf --one-file-system "$dir"
  dir=""
}
trap teardown EXIT

mnt() {  # mnt TARGET MOUNT-ARGS...
  local target=$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}

in_chroot() { chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

check_release() {
  local release=$1 started=$SECONDS
  dir="$root_dir/$release"
  local log="$root_dir/$release.log" cache="$root_dir/apt-$release"
  mkdir -p "$root_dir" "$cache"
  local fresh=1
  if [ -n "$reuse" ] && [ -d "$dir/home/$user" ]; then
    fresh=""
    echo "== $release: reusing $dir"
  else
    rm -rf --one-file-system "$dir"
    echo "== $release: debootstrap from $mirror (log: $log)"
    debootstrap --variant=minbase --cache-dir="$cache" "$release" "$dir" "$mirror" >"$log" 2>&1
  fi

  mnt "$dir/proc" -t proc proc
  mnt "$dir/sys" -t sysfs sysfs
  # A /dev of its own (a bind of the host's would pass the mounts below on to it).
  mnt "$dir/dev" -t tmpfs -o mode=0755,nosuid dev
  local node
  for node in null:3 zero:5 full:7 random:8 urandom:9; do
    mknod -m 666 "$dir/dev/${node%:*}" c 1 "${node#*:}"
  done
  mknod -m 666 "$dir/dev/tty" c 5 0
  ln -s /proc/self/fd "$dir/dev/fd"
  ln -s /proc/self/fd/0 "$dir/dev/stdin"
  ln -s /proc/self/fd/1 "$dir/dev/stdout"
  ln -s /proc/self/fd/2 "$dir/dev/stderr"
  mnt "$dir/dev/pts" -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts
  ln -s pts/ptmx "$dir/dev/ptmx"
  mnt "$dir/dev/shm" -t tmpfs -o mode=1777 shm
  mnt "$dir/run" -t tmpfs -o mode=0755 run
  mnt "$dir/var/cache/apt/archives" --bind "$cache"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  cp /etc/hosts "$dir/etc/hosts"
  # No service starts inside a chroot while packages install.
  printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
  chmod 755 "$dir/usr/sbin/policy-rc.d"

  local home="$dir/home/$user"
  if [ -n "$fresh" ]; then
    # The new user, with sudo as on a developer's machine.
    local extra=(sudo)
    [ -z "$ccache_dir" ] || extra+=(ccache)
    in_chroot apt-get update -qq >>"$log" 2>&1
    in_chroot env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${extra[@]}" >>"$log" 2>&1
    in_chroot useradd --create-home --shell /bin/bash "$user"
    echo "$user ALL=(ALL) NOPASSWD: ALL" >"$dir/etc/sudoers.d/$user"
    chmod 440 "$dir/etc/sudoers.d/$user"
  fi
  rm -rf "$home/tovra"
  mkdir "$home/tovra"
  git -C "$repo" archive --format=tar HEAD | tar -x -C "$home/tovra"
  local envs=()
  if [ -n "$ccache_dir" ]; then
    mnt "$home/.ccache" --bind "$ccache_dir"
    envs+=(CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache CCACHE_DIR=/home/$user/.ccache
      CCACHE_BASEDIR=/home/$user CCACHE_NOHASHDIR=true CCACHE_UMASK=000)
    if [ -n "$ccache_ro" ]; then
      # ccache hashes LANG: the one of the cache's writers (a developer's
      # machine), where a fresh system has none.
      mount -o remount,ro,bind "$home/.ccache"
      envs+=(CCACHE_READONLY=true CCACHE_TEMPDIR=/tmp LANG="${LANG:-C.UTF-8}")
    else
      chmod -R a+rwX "$ccache_dir"
    fi
  fi
  in_chroot chown -R "$user:$user" "/home/$user/tovra"

  local commands
  case $mode in
    full) commands="bash scripts/run-demo.sh </dev/null && bash scripts/test.sh" ;;
    build) commands="bash scripts/setup.sh && cmake --preset release && cmake --build --preset release -j 2 && ctest --preset release -L unit -j 2" ;;
    arm64) commands="bash scripts/cross-arm64.sh ${TOVRA_ARM64_TARGETS:-}" ;;
    setup) commands="bash scripts/setup.sh --dry-run" ;;
  esac
  if [ -n "$release_dir" ]; then
    cp "$release_dir"/*.deb "$dir/tmp/tovra.deb"
    cp "$release_dir"/*.tar.gz "$dir/tmp/tovra.tar.gz"
    # (whatever the commands before gave: both results count)
    commands="($commands); s=\$?; echo \"== the README's commands: exit \$s\""
    commands+="; sudo apt-get install -y -qq /tmp/tovra.deb && /usr/bin/tovra version && sudo apt-get remove -y -qq tovra"
    commands+=" && sudo tar -xzf /tmp/tovra.tar.gz -C /usr/local --strip-components=1 --no-same-owner --no-overwrite-dir"
    commands+=" && ldd /usr/local/bin/tovra && /usr/local/bin/tovra version"
    commands+=" && (cd tests/e2e && TOVRA_BIN=/usr/local/bin/tovra /usr/bin/python3 -m pytest -q -p no:cacheprovider .)"
    commands+="; r=\$?; echo \"== the release's binary: exit \$r\"; [ \$s -eq 0 ] && [ \$r -eq 0 ]"
  fi
  echo "== $release: as $user: $commands"
  local status=0 as_user="${envs[*]:+export ${envs[*]}; }cd ~/tovra && set -o pipefail && ($commands) 2>&1"
  if [ "$mode" = arm64 ] || [ "$mode" = setup ]; then
    in_chroot runuser -l "$user" -c "$as_user" >>"$log" 2>&1 || status=$?
  else
    # The set-up with the network; then the rest in a network namespace of
    # its own, as on a machine of its own: the chroot's X servers and
    # compositors must not meet the host's, whose abstract sockets
    # (@/tmp/.X11-unix/X0) a chroot shares and whose lock files it cannot see.
    in_chroot runuser -l "$user" -c "cd ~/tovra && bash scripts/setup.sh" >>"$log" 2>&1 || status=$?
    [ "$status" -ne 0 ] ||
      unshare --net chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c \
        'ip link set lo up && exec runuser -l "$0" -c "$1"' "$user" "$as_user" >>"$log" 2>&1 || status=$?
  fi
  tail -n 15 "$log"
  echo "== $release: exit $status after $((SECONDS - started)) s"
  teardown
  return "$status"
}

failed=0
for r in "${releases[@]}"; do
  check_release "$r" || failed=1
done
exit "$failed"
