#!/usr/bin/env bash
# Configures, builds and runs every test: host, asan, tsan and linux-aarch64 (under qemu).
# Usage: scripts/test.sh [preset...]
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
((${#presets[@]})) || presets=(host asan tsan linux-aarch64)
jobs=$(nproc)

for preset in "${presets[@]}"; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
  ctest --preset "$preset" -j "$jobs"
done
