#!/usr/bin/env bash
# The searches on every core against what developers already use, pinned to
# one core and to two (taskset), side by side: search_in_files of a rare
# literal and of a regular expression over /usr/include against rg with its
# default threads and rg -j1; find_files of a name nothing has over /usr
# against fd -u and find; each also against our own one-thread walk (-j1).
# Then the peak memory of both walks over a generated tree of 1,000,000
# files. Ratios are ours divided by the peer's, measured in the same run:
# below 1.0 we are faster. Wall time, and CPU time (user + system), which a
# busy machine disturbs less, are both shown.
#
#   bench/search_parallel.sh [path/to/search_cli_bench]
#
# Environment: RUNS (default 5), MILLION (the big tree, default
# /tmp/tovra-million; made on first use, about a minute), NO_MILLION=1 skips
# the memory rows, CORES (default "0 0,1"), BEFORE=path/to/an/older/driver
# adds a column against it (a driver built from an earlier commit, which
# may predate -j: it is run without it).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bench/search_cli_bench}
runs=${RUNS:-5}
million=${MILLION:-/tmp/tovra-million}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

[[ -x $bin ]] || { echo "no driver at $bin" >&2; exit 2; }
fd=$(command -v fd || command -v fdfind || true)
for tool in hyperfine rg find taskset "$fd" /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing ${tool:-fd}" >&2; exit 2; }
done

literal=xyzzy_rare_token
regex='[a-z]+_rare_[0-9]+'
never='zzz_never_*'

# compare NAME CORES LABEL COMMAND [LABEL COMMAND]... : ours first, then
# the peers, all pinned to CORES.
compare() {
  local name=$1 cores=$2
  shift 2
  local labels=() cmds=()
  while (($#)); do
    labels+=("$1")
    cmds+=("taskset -c $cores $2")
    shift 2
  done
  hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$out/r.json" "${cmds[@]}" >/dev/null 2>&1
  /usr/bin/python3 - "$out/r.json" "$name" "$cores" "${labels[@]}" <<'EOF'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
name, cores, labels = sys.argv[2], sys.argv[3], sys.argv[4:]
cpu = lambda r: r["user"] + r["system"]
ours = res[0]
n = len(cores.split(","))
row = f"{name:<8} {n} core{'s' if n > 1 else ' '}  ours {ours['mean'] * 1000:7.1f} ms ({cpu(ours) * 1000:6.1f} cpu)"
for label, r in zip(labels[1:], res[1:]):
    row += f" | /{label} {ours['mean'] / r['mean']:.2f}x ({cpu(ours) / cpu(r):.2f}x)"
print(row)
EOF
}

echo "== /usr/include: $(du -sh /usr/include | cut -f1), $(find /usr/include -type f | wc -l) files;" \
  "/usr: $(find /usr -type f | wc -l) files; $(nproc) cores; load $(cut -d' ' -f1 /proc/loadavg)"
for cores in ${CORES:-0 0,1}; do
  for what in literal regex; do
    p=${!what}
    compare $what "$cores" ours "$bin search /usr/include $p" single "$bin -j1 search /usr/include $p" \
      ${BEFORE:+before "$BEFORE search /usr/include $p"} \
      rg "rg -n --no-ignore --hidden $p /usr/include" \
      rg-j1 "rg -j1 -n --no-ignore --hidden $p /usr/include"
  done
  compare find "$cores" ours "$bin find /usr $never" single "$bin -j1 find /usr $never" \
    ${BEFORE:+before "$BEFORE find /usr $never"} \
    fd-u "$fd -u zzz_never_ /usr" find "find /usr -name $never"
done

[[ ${NO_MILLION:-} ]] && exit 0
# 1,000,000 files of one short line in 1,000 directories, ten per parent.
if [[ ! -f $million/.complete ]]; then
  rm -rf "$million"
  /usr/bin/python3 - "$million" <<'EOF'
import os, sys
root = sys.argv[1]
for d in range(1000):
    path = os.path.join(root, f"d{d // 10}", f"s{d}")
    os.makedirs(path)
    for f in range(1000):
        fd = os.open(os.path.join(path, f"f{f}.c"), os.O_WRONLY | os.O_CREAT, 0o644)
        os.write(fd, b"int value = %d;\n" % f)
        os.close(fd)
open(os.path.join(root, ".complete"), "w").close()
EOF
fi
# peak KIB COMMAND... : the largest resident set of the command, in KiB.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
echo "== peak memory over $million (1,000,000 files), KiB: ours, one-thread walk"
printf "find nothing      %8s %8s\n" "$(peak "$bin" find "$million" "$never")" \
  "$(peak "$bin" -j1 find "$million" "$never")"
printf "find everything   %8s %8s\n" "$(peak "$bin" find "$million" '*.c')" \
  "$(peak "$bin" -j1 find "$million" '*.c')"
printf "search rare       %8s %8s\n" "$(peak "$bin" search "$million" $literal)" \
  "$(peak "$bin" -j1 search "$million" $literal)"
