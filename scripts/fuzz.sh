#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, in parallel,
# seeded from fuzz/corpus/<target>/. Fails when any target finds a crash.
set -euo pipefail
build=$(cd "${1:-build/fuzz}" && pwd)
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
pids=()
names=()
works=()
trap 'rm -rf "${works[@]}"' EXIT
for f in "$build"/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  work=$(mktemp -d)
  works+=("$work")
  seeds="$root/fuzz/corpus/$name"
  args=("$work")
  [ -d "$seeds" ] && args+=("$seeds")
  (cd "$work" && "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "${args[@]}" >"$work/log" 2>&1 || { tail -n 60 "$work/log"; exit 1; }) &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: no crash in ${seconds}s"
  else
    echo "fuzz ${names[$i]}: FAILED"
    status=1
  fi
done
exit $status
