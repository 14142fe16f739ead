#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds Kovran with its runtime emulator and starts
# kovran-chat on the demo model. Arguments go to kovran-chat (see --help).
# Usage: scripts/chat.sh [--sampling greedy] [--stats] ...
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)
((jobs <= 8)) || jobs=8
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs" --target kovran-chat zelu_emulator >/dev/null

model=(--model models/demo-qwen.json)
for arg in "$@"; do
  [[ $arg == --model || $arg == --model=* ]] && model=()
done
# The library opens the runtime by its bare name, as on a device; here the emulator's
# folder is where the loader looks.
export LD_LIBRARY_PATH="$PWD/build/host/emulator/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
exec build/host/tools/kovran-chat "${model[@]}" "$@"
