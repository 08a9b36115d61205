#!/usr/bin/env bash
# Times the in-process search (search_cli_bench) against rg -j1, grep -r
# and find on /usr/include and on a generated tree of 100,000 small files,
# with hyperfine, and prints each peer's time as a ratio to ours: wall
# time, and CPU time (user + system), which a busy machine disturbs less.
#
#   bench/search_compare.sh [path/to/search_cli_bench]
#
# Build the driver first in a Release tree, e.g.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target search_cli_bench
# Environment: TREE (default /tmp/tovra-search-tree), RUNS (default 10).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bench/search_cli_bench}
tree=${TREE:-/tmp/tovra-search-tree}
runs=${RUNS:-10}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

[[ -x $bin ]] || { echo "no driver at $bin" >&2; exit 2; }
for tool in hyperfine rg grep find; do
  command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

# 100,000 files of 0.5 to 4 KiB in 1,000 directories, ten per parent.
if [[ ! -f $tree/.complete ]]; then
  rm -rf "$tree"
  /usr/bin/python3 - "$tree" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
words = ["int", "return", "static", "value", "buffer", "size_t", "while", "struct",
         "{", "}", "(", ");", "count", "index", "node", "=", "->next", "if", "else"]
for d in range(1000):
    path = os.path.join(root, f"d{d // 10}", f"s{d}")
    os.makedirs(path)
    for f in range(100):
        size = rng.randint(512, 4096)
        lines = []
        n = 0
        while n < size:
            line = "    " + " ".join(rng.choice(words) for _ in range(8))
            lines.append(line)
            n += len(line) + 1
        with open(os.path.join(path, f"f{f}.{'h' if f % 2 else 'c'}"), "w") as fh:
            fh.write("\n".join(lines) + "\n")
open(os.path.join(root, ".complete"), "w").close()
EOF
fi

literal=xyzzy_rare_token
regex='[a-z]+_rare_[0-9]+'
classes='\w+_rare\d+'
never='zzz_never_*'

# compare NAME COMMAND... : ours first, then the peers.
compare() {
  local name=$1
  shift
  hyperfine -N -i --warmup 2 --runs "$runs" --export-json "$out/$name.json" "$@" >/dev/null 2>&1
  /usr/bin/python3 - "$out/$name.json" "$name" <<'EOF'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
cpu = lambda r: r["user"] + r["system"]
ours = res[0]
print(f"{sys.argv[2]}: ours {ours['mean'] * 1000:.1f} ms wall, {cpu(ours) * 1000:.1f} ms cpu;"
      " peers as ratios to ours (wall, cpu):")
for r in res[1:]:
    print(f"    {r['mean'] / ours['mean']:5.2f}x {cpu(r) / cpu(ours):5.2f}x"
          f"  {r['mean'] * 1000:8.1f} ms  {r['command']}")
EOF
}

for root in /usr/include "$tree"; do
  echo "== $root: $(du -sh "$root" | cut -f1), $(find "$root" -type f | wc -l) files"
  compare literal "$bin search $root $literal" \
    "rg -j1 -n --no-ignore --hidden $literal $root" "grep -rn $literal $root"
  compare regex "$bin search $root $regex" \
    "rg -j1 -n --no-ignore --hidden $regex $root" "grep -rnE $regex $root"
  compare classes "$bin search $root $classes" \
    "rg -j1 -n --no-ignore --hidden $classes $root" "grep -rnP $classes $root"
  compare find "$bin find $root $never" "find $root -name $never"
done
