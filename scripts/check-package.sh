#!/usr/bin/env bash
# Builds the packages from the release build and checks them: the .deb's
# metadata and contents, the packaged executable, the systemd user unit, the
# launchd agent, the man page and the shell completions. The .tar.gz must
# hold the same files. Run after the release build (scripts/test.sh release).
# Usage: scripts/check-package.sh [preset]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
build="build/$preset"

fail() {
  echo "check-package: $*" >&2
  exit 1
}
ok() { echo "  ok: $*"; }

# Packed under a umask that leaves group write on: the packages must not show it.
log=$(umask 002 && cmake --build --preset "$preset" --target package 2>&1) ||
  fail "packaging failed:"$'\n'"$log"

version=$(sed -n 's/^TOVRA_VERSION:STRING=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$build/packages/tovra_${version}_${arch}.deb"
tgz="$build/packages/tovra-${version}-Linux-$(uname -m).tar.gz"
[[ -f $deb ]] || fail "no $deb"
[[ -f $tgz ]] || fail "no $tgz"

work=$(mktemp -d)
server_pid=""
read_only_build=""
cleanup() {
  [[ -z $server_pid ]] || kill "$server_pid" 2>/dev/null || true
  [[ -z $read_only_build ]] || chmod -R u+w "$build"
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the command given as arguments the way a service manager would,
# against the development server in demo mode; the settings are in
# HOME/.tovra/config.yaml, readable by the user alone. The server's ordinary
# close must end the command with status 75 (after which the unit and the
# agent start it again), the work directory must be the home directory,
# and LOG, where its output went, must be plain text without the token.
# Usage: serve_demo WHAT HOME LOG COMMAND...
serve_demo() {
  local what=$1 home=$2 log=$3 url="" status=0 server_status=0
  shift 3
  mkdir -p "$home/.tovra"
  /usr/bin/python3 tools/devserver.py --demo --once --port 0 --print-url --token demo-token \
    >"$work/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    url=$(head -n 1 "$work/server.out")
    [[ $url == ws://* ]] && break
    kill -0 "$server_pid" 2>/dev/null || fail "devserver: $(cat "$work/server.out")"
    sleep 0.1
  done
  [[ $url == ws://* ]] || fail "devserver printed no URL"
  printf 'token: demo-token\nurl: %s\n' "$url" >"$home/.tovra/config.yaml"
  chmod 600 "$home/.tovra/config.yaml"
  "$@" || status=$?
  wait "$server_pid" || server_status=$?
  server_pid=""
  [[ $status == 75 ]] || fail "$what ended with $status, not 75:"$'\n'"$(cat "$log")"
  [[ $server_status == 0 ]] || fail "$what: the demo session failed:"$'\n'"$(cat "$work/server.out")"
  grep -q 'Connected' "$log" || fail "$what did not connect:"$'\n'"$(cat "$log")"
  grep -q "Work dir.*$home\$" "$log" || fail "$what: the work dir is not home:"$'\n'"$(cat "$log")"
  ! grep -q $'\e' "$log" || fail "$what wrote colour codes"
  ! grep -q 'demo-token' "$log" || fail "$what logged the token"
  grep -q 'Server closed the connection: 1000 normal closure' "$log" ||
    fail "$what did not say that the server ended the session:"$'\n'"$(cat "$log")"
  grep -q 'info tovra_runner::requests\] id="' "$log" ||
    fail "$what kept no request log:"$'\n'"$(cat "$log")"
}

# --- metadata -------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == tovra ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), want $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture), want $arch"
# computed from the executable's libraries: at least the C library, versioned,
# and the system's OpenSSL, whose security updates then reach tovra
[[ $(field Depends) =~ (^|, )libc6\ \(\>=\ [0-9.]+\) ]] || fail "Depends: $(field Depends)"
[[ $(field Depends) =~ (^|, )libssl3(\ |,|$) ]] || fail "Depends lacks libssl3: $(field Depends)"
description=$(field Description)
[[ $(wc -l <<<"$description") -ge 3 ]] || fail "Description has no long text: $description"
dpkg-deb -I "$deb" >/dev/null
ok "metadata: $(field Package) $(field Version) $(field Architecture), Depends: $(field Depends)"

# --- contents ---------------------------------------------------------------
# mode, owner and path of every file; directories aside
listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3)
expected=$(sort -k3 <<'EOF'
-rwxr-xr-x root/root ./usr/bin/tovra
-rw-r--r-- root/root ./usr/lib/systemd/user/tovra.service
-rw-r--r-- root/root ./usr/share/bash-completion/completions/tovra
-rw-r--r-- root/root ./usr/share/man/man1/tovra.1
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_tovra
EOF
)
[[ $listing == "$expected" ]] || fail "contents differ:"$'\n'"$(diff <(echo "$expected") <(echo "$listing"))"
# Every directory rwxr-xr-x and root's, in both packages: unpacked over
# /usr or /usr/local they must leave those directories as they were.
odd_dirs() { awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print $1, $2, $NF}'; }
odd=$(dpkg-deb -c "$deb" | odd_dirs)
[[ -z $odd ]] || fail "directories of the .deb:"$'\n'"$odd"
odd=$(tar -tzvf "$tgz" | odd_dirs)
[[ -z $odd ]] || fail "directories of the .tar.gz:"$'\n'"$odd"
odd=$(tar -tzvf "$tgz" | awk '$2 != "root/root" {print $2, $NF}')
[[ -z $odd ]] || fail "entries of the .tar.gz not root's:"$'\n'"$odd"
ok "contents: $(wc -l <<<"$listing") files; directories rwxr-xr-x, all root's"

root="$work/deb"
dpkg-deb -x "$deb" "$root"
file -b "$root/usr/bin/tovra" | grep -q 'ELF.*stripped' || fail "executable: $(file -b "$root/usr/bin/tovra")"
needed=$(readelf -d "$root/usr/bin/tovra" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
[[ $needed == *libssl.so.3* && $needed == *libcrypto.so.3* ]] ||
  fail "executable does not link the system's OpenSSL: $needed"
out=$("$root/usr/bin/tovra" version)
[[ $out == "tovra v$version" ]] || fail "packaged tovra version printed '$out'"
ok "packaged executable: $out"

# --- systemd user unit ----------------------------------------------------
unit="$root/usr/lib/systemd/user/tovra.service"
grep -qx 'ExecStart=/usr/bin/tovra connect' "$unit" || fail "unit runs: $(grep ExecStart "$unit")"
! grep -Eq -- '--token|TOVRA_RUNNER_TOKEN' "$unit" || fail "the unit carries a token"
grep -qx 'Environment=TERM=xterm-256color' "$unit" || fail "the unit sets no terminal type"
# Started again after a server's close (75) and a crash, not after a stop
# (0), a replacement (10) or a settings or usage error (1, 2). Which status
# each end gets is tested in tests/e2e/test_service.py.
grep -qx 'Environment=TOVRA_SERVICE_MANAGER=systemd' "$unit" || fail "the unit asks for no exit statuses"
grep -qx 'Restart=on-failure' "$unit" || fail "unit: $(grep '^Restart=' "$unit")"
grep -qx 'RestartPreventExitStatus=1 2 10' "$unit" || fail "unit: $(grep '^RestartPrevent' "$unit")"
# Verified as a user unit: the system manager's view of it would need
# systemd as PID 1, which containers lack. The unit's executable and man page
# are the packaged ones; any warning fails the check, but for the two keys
# of a growing pause, which systemd before 254 does not know.
mkdir -p "$work/unit" "$work/runtime"
chmod 700 "$work/runtime"
sed "s|/usr/bin/tovra|$root/usr/bin/tovra|" "$unit" >"$work/unit/tovra.service"
verify=$(MANPATH="$root/usr/share/man" XDG_RUNTIME_DIR="$work/runtime" \
  systemd-analyze --user verify "$work/unit/tovra.service" 2>&1) ||
  fail "systemd-analyze verify: $verify"
systemd_version=$(systemd-analyze --version | awk 'NR == 1 {print $2}')
if ((systemd_version < 254)); then
  verify=$(grep -Ev "Unknown key '(RestartSteps|RestartMaxDelaySec)' in section \[Service\], ignoring\.$" \
    <<<"$verify" || true)
fi
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"
ok "systemd-analyze --user verify (systemd $systemd_version)"

# --- the unit's command against the development server --------------------
# No user manager runs in a container: the unit's command is run as a user
# manager runs it, ExecStart with the unit's environment, in its
# WorkingDirectory (the home directory when "~" or unset), standard error
# going to a file.
run_unit() {
  local exec_start unit_env dir home="$work/unit-home"
  exec_start=$(sed -n 's/^ExecStart=//p' "$work/unit/tovra.service")
  unit_env=$(sed -n 's/^Environment=//p' "$work/unit/tovra.service")
  dir=$(sed -n 's/^WorkingDirectory=//p' "$work/unit/tovra.service")
  [[ -n $dir && $dir != "~" ]] || dir=$home
  # shellcheck disable=SC2086  # ExecStart and Environment are word lists
  (cd "$dir" && env -i HOME="$home" PATH=/usr/bin:/bin $unit_env \
    timeout 120 $exec_start </dev/null >"$work/unit.log" 2>&1)
}
serve_demo "the unit's command" "$work/unit-home" "$work/unit.log" run_unit
ok "the unit's command served the development server's demo and ended with 75"

# --- man page -------------------------------------------------------------
page="$root/usr/share/man/man1/tovra.1"
warnings=$(groff -man -ww -z "$page" 2>&1)
[[ -z $warnings ]] || fail "groff: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "man: $warnings"
MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "tovra $version" || fail "man page lacks the version"
! grep -q '@[A-Z_]*@' "$page" || fail "man page has unfilled placeholders"
ok "man page renders without warnings"

# --- bash completion ------------------------------------------------------
bash_out=$(bash --norc --noprofile -c '
  source "$1"
  complete -p tovra
  offer() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); _tovra; echo "${COMPREPLY[*]}"; }
  offer tovra ""
  offer tovra connect --
  offer tovra help ""
' _ "$root/usr/share/bash-completion/completions/tovra")
want=$'complete -F _tovra tovra\nconnect version help\n--token --url --work-dir --keep-awake --no-update-check --help\nconnect version help'
[[ $bash_out == "$want" ]] || fail "bash completion offered:"$'\n'"$bash_out"
ok "bash completion"

# --- zsh completion -------------------------------------------------------
# A real interactive zsh on a pseudo-terminal completes "tovra <TAB>"; a
# wrapper around compadd prints what the completion function offers.
zsh_offer() {
  TOVRA_FPATH="$1" TOVRA_LINE="$2" zsh -f <<'EOF'
zmodload zsh/zpty
zpty z TERM=dumb zsh -f -i
zpty -w z 'PS1="> "; fpath=("$TOVRA_FPATH" $fpath); autoload -Uz compinit; compinit -u -D'
zpty -w z 'compadd() { local -a hits; builtin compadd -O hits "$@"; print -r -- "<""<${(j: :)hits}>"">"; builtin compadd "$@" }'
zpty -w -n z "$TOVRA_LINE"$'\t'
out=""
for i in {1..100}; do
  while zpty -rt z chunk 2>/dev/null; do out+=$chunk; done
  [[ $out == *'<<'*'>>'* ]] && break
  sleep 0.1
done
# The function may offer in several calls: read until it has gone quiet.
for i in {1..5}; do
  sleep 0.1
  while zpty -rt z chunk 2>/dev/null; do out+=$chunk; done
done
zpty -d z
print -r -- ${(M)${(f)out//$'\r'/}:#*<<*>>*}
EOF
}
zsh_dir="$root/usr/share/zsh/vendor-completions"
out=$(zsh_offer "$zsh_dir" "tovra ")
[[ $out == *'<<connect version help>>'* ]] || fail "zsh completion of 'tovra ' offered: $out"
out=$(zsh_offer "$zsh_dir" "tovra connect --")
for flag in --token --url --work-dir --keep-awake --no-update-check --help; do
  [[ $out == *"$flag"* ]] || fail "zsh completion of 'tovra connect --' lacks $flag: $out"
done
ok "zsh completion"

# --- archive ----------------------------------------------------------------
top="tovra-${version}-Linux-$(uname -m)"
listing=$(tar -tzvf "$tgz" | awk '$1 !~ /^d/ {print $1, $6}' | sort -k2)
expected=$(sort -k2 <<EOF
-rwxr-xr-x $top/bin/tovra
-rw-r--r-- $top/lib/systemd/user/tovra.service
-rw-r--r-- $top/share/bash-completion/completions/tovra
-rw-r--r-- $top/share/man/man1/tovra.1
-rw-r--r-- $top/share/zsh/site-functions/_tovra
EOF
)
[[ $listing == "$expected" ]] || fail "archive contents differ:"$'\n'"$(diff <(echo "$expected") <(echo "$listing"))"
tar -xzf "$tgz" -C "$work" "$top/lib/systemd/user/tovra.service"
grep -qx 'ExecStart=/usr/local/bin/tovra connect' "$work/$top/lib/systemd/user/tovra.service" ||
  fail "archive's unit runs: $(grep ExecStart "$work/$top/lib/systemd/user/tovra.service")"
ok "archive: $(basename "$tgz")"

# --- cmake --install from a read-only build tree ---------------------------
# Installing writes nothing into the build tree: it may be read-only, and
# after `sudo cmake --install` it must not hold files that only root can
# remove. As root, the install runs as nobody, for whom the root-owned tree
# is read-only (root ignores permissions); as anyone else, the tree is made
# read-only for it. Either way the tree must be as it was.
prefix="$work/prefix"
tree_state() { find "$build" -printf '%p %y %s %T@\n' | sort; }
before=$(tree_state)
as_user=()
if ((EUID == 0)); then
  chmod 755 "$work"
  mkdir "$prefix"
  chown nobody:nogroup "$prefix"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
else
  read_only_build=1
  chmod -R a-w "$build"
fi
out=$("${as_user[@]}" cmake --install "$build" --prefix "$prefix" 2>&1) || fail "cmake --install: $out"
if [[ -n $read_only_build ]]; then
  chmod -R u+w "$build"
  read_only_build=""
fi
after=$(tree_state)
[[ $before == "$after" ]] || fail "cmake --install wrote into $build:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"
listing=$(cd "$prefix" && find . -type f | sort)
expected=$(
  cat <<'EOF'
./bin/tovra
./lib/systemd/user/tovra.service
./share/bash-completion/completions/tovra
./share/man/man1/tovra.1
./share/zsh/site-functions/_tovra
EOF
)
[[ $listing == "$expected" ]] || fail "cmake --install differs:"$'\n'"$(diff <(echo "$expected") <(echo "$listing"))"
grep -qx "ExecStart=$prefix/bin/tovra connect" "$prefix/lib/systemd/user/tovra.service" ||
  fail "installed unit runs: $(grep ExecStart "$prefix/lib/systemd/user/tovra.service")"
! grep -rq '@[A-Z_][A-Z_]*@' "$prefix/lib" "$prefix/share" ||
  fail "unfilled placeholders: $(grep -rl '@[A-Z_][A-Z_]*@' "$prefix/lib" "$prefix/share")"
ok "cmake --install --prefix, as $("${as_user[@]}" id -un), from a build tree it cannot write"

# --- the launchd agent ------------------------------------------------------
# Installed on macOS only: the install step's macOS part, run here into the
# same prefix, writes it for the prefix's executable.
cmake -DCMAKE_INSTALL_PREFIX="$prefix" -DTOVRA_SOURCE_DIR="$PWD" -DTOVRA_VERSION="$version" \
  -DTOVRA_BINDIR=bin -DTOVRA_DATADIR=share -DTOVRA_MANDIR=share/man -DTOVRA_APPLE=1 \
  -P cmake/install_prefix_files.cmake >/dev/null
plist="$prefix/share/tovra/com.tovra.runner.plist"
[[ $(stat -c %a "$plist") == 644 ]] || fail "plist mode $(stat -c %a "$plist")"
# Parsed as XML by Python's plistlib (no plutil here). launchd starts it
# again after any exit status but 0, and after a crash; tovra ends with 0
# only when stopped or replaced (tests/e2e/test_service.py).
/usr/bin/python3 - "$plist" "$prefix/bin/tovra" <<'EOF' || fail "plist"
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    p = plistlib.load(f)
assert p["Label"] == "com.tovra.runner", p["Label"]
args = p["ProgramArguments"]
assert args[:2] == ["/bin/sh", "-c"] and args[3:] == [sys.argv[2]], args
assert p["KeepAlive"] == {"SuccessfulExit": False, "Crashed": True}, p["KeepAlive"]
assert p["ThrottleInterval"] == 10, p["ThrottleInterval"]
assert p["EnvironmentVariables"] == {"TOVRA_LOG_STYLE": "never", "TERM": "xterm-256color",
                                    "TOVRA_LOG": "warn,tovra_runner::requests=info",
                                    "TOVRA_SERVICE_MANAGER": "launchd"}
EOF
# Its command, run as launchd would (from /, with only the plist's
# environment besides HOME and PATH; launchd expands no "~"): tovra must
# start in the home directory and append its output to
# ~/Library/Logs/tovra.log.
run_agent() {
  (cd / && /usr/bin/python3 -c '
import os, plistlib, sys
with open(sys.argv[1], "rb") as f:
    p = plistlib.load(f)
env = {"HOME": sys.argv[2], "PATH": "/usr/bin:/bin", **p["EnvironmentVariables"]}
os.execve("/usr/bin/timeout", ["timeout", "120"] + p["ProgramArguments"], env)' "$plist" "$work/agent-home")
}
mkdir -p "$work/agent-home/Library/Logs"
serve_demo "the agent's command" "$work/agent-home" "$work/agent-home/Library/Logs/tovra.log" run_agent
ok "launchd plist parses; its command served the demo, logging to ~/Library/Logs/tovra.log"

echo "check-package: $(basename "$deb") and $(basename "$tgz") pass"
