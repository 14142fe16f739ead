#!/usr/bin/env bash
# Starts kovran-chat on the demo model, first installing what a fresh Debian machine lacks
# for it and building it with the runtime emulator in build/chat. Arguments go to
# kovran-chat (see --help); paths in them are read from the folder you are in.
# Usage: scripts/chat.sh [--model FILE] [--sampling greedy] [--stats] ...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
say() { echo "chat.sh: $*" >&2; }

# What the chat alone needs; scripts/setup.sh installs the test toolchain as well.
source "$root/scripts/install_packages.sh"
install_packages chat.sh cmake g++ make nlohmann-json3-dev libcli11-dev libreadline-dev

# A build folder of its own, so that the test presets' folders keep their settings.
build=$root/build/chat
log=$build/chat-build.log
chat=$build/tools/kovran-chat
mkdir -p "$build"
if [[ ! -f $build/CMakeCache.txt ]]; then
  say "configuring the chat in build/chat"
  if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRAN_BUILD_TESTS=OFF \
      -DKOVRAN_BUILD_JAVA=OFF -DKOVRAN_BUILD_BENCH=OFF >"$log" 2>&1; then
    cat "$log" >&2
    say "configuring failed (the log above is in $log)"
    exit 1
  fi
fi
[[ -x $chat ]] || say "building kovran-chat and the runtime emulator (the first time takes a minute)"
jobs=$(nproc)
((jobs <= 8)) || jobs=8
if ! cmake --build "$build" -j "$jobs" --target kovran-chat zelu_emulator >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  say "building failed (the whole log is in $log)"
  exit 1
fi

# The demo model unless a model is given. No cd: relative paths stay the user's.
model=(--model "$root/models/demo-qwen.json")
for arg in "$@"; do
  [[ $arg == --model || $arg == --model=* ]] && model=()
done
if ((${#model[@]})) && [[ -t 0 ]]; then
  say "chatting with the demo model models/demo-qwen.json; --model FILE chooses another"
fi
# The library opens the runtime by its bare name, as on a device; here the emulator's
# folder is where the loader looks.
export LD_LIBRARY_PATH="$build/emulator/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
exec "$chat" "${model[@]}" "$@"
