#!/usr/bin/env bash
# Builds the fuzz preset once and runs every fuzz target for SECONDS
# (default 60) from its seeds in fuzz/corpus/<target without _fuzz>/. The
# seeds are only read: what a run finds goes to a scratch directory, and a
# crash fails the script with the input that caused it kept there.
# Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=()
for bin in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$bin")
  seeds="fuzz/corpus/${name%_fuzz}"
  [[ -d $seeds ]] || { echo "fuzz: $name has no seeds in $seeds" >&2; exit 1; }
  mkdir -p "$scratch/$name/found" "$scratch/$name/crash"
  start=$SECONDS
  # One process at a time, each told how long it has; -timeout catches a
  # single input that hangs, -rss_limit_mb one that eats memory.
  if "$bin" "$scratch/$name/found" "$seeds" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$scratch/$name/crash/" \
      >"$scratch/$name/log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$name/log")
    echo "fuzz: $name: $runs inputs in $((SECONDS - start)) s, from $(ls "$seeds" | wc -l) seeds"
  else
    echo "fuzz: $name FAILED; its log:" >&2
    tail -n 40 "$scratch/$name/log" >&2
    for crash in "$scratch/$name/crash/"*; do
      [[ -f $crash ]] && { echo "input ($crash):" >&2; base64 <"$crash" >&2; }
    done
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
