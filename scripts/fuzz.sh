#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, no recovery) and fuzzes each one for
# SECONDS (default 60), all at once, starting from the committed corpus in fuzz/corpus/.
# Inputs that crash are kept in build/fuzz/artifacts/<target>/; to keep one as a
# regression case, copy it into fuzz/corpus/<target>/ beside the fix.
# Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$PWD/build/fuzz/artifacts"
# The turn target opens the emulator's libzelu.so by its bare name, as apps do.
export LD_LIBRARY_PATH="$PWD/build/fuzz/emulator/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

pids=()
names=()
for bin in build/fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=${bin##*/fuzz_}
  mkdir -p "$work/$name" "$artifacts/$name"
  cp -r "fuzz/corpus/$name/." "$work/$name/" 2>/dev/null || true
  # Standard output is closed (-close_fd_mask=1): the library prints fixed notices there
  # for unknown model types, which would only fill the log. Errors stay on stderr.
  "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$name/" \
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
    ls "$artifacts/${names[$i]}"/* 2>/dev/null || true
    status=1
  fi
done
((${#pids[@]})) || { echo "fuzz: no targets built"; exit 1; }
exit $status
