#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, no recovery) and fuzzes each one for
# SECONDS (default 60), all at once, starting from the committed corpus.
# Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LD_LIBRARY_PATH="$PWD/build/fuzz/emulator/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

pids=()
names=()
for bin in build/fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=${bin##*/fuzz_}
  mkdir -p "$work/$name"
  cp -r "fuzz/corpus/$name/." "$work/$name/" 2>/dev/null || true
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/$name-" \
    "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    runs=$(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' "$work/${names[$i]}.log" | grep -oE '[0-9]+$' || echo "?")
    echo "fuzz ${names[$i]}: ok, $runs executions in ${seconds}s"
  else
    echo "fuzz ${names[$i]}: FAILED"
    tail -n 60 "$work/${names[$i]}.log"
    ls "$work/${names[$i]}"-* 2>/dev/null || true
    status=1
  fi
done
((${#pids[@]})) || { echo "fuzz: no targets built"; exit 1; }
exit $status
