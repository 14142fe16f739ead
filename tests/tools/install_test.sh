#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds the README's C example against the
# installed package with find_package(kovran), and runs it and the installed kovran-chat
# on the demo model with no library path set: everything must be found inside the prefix.
# Usage: install_test.sh BUILD_DIR README MODEL
set -euo pipefail
build=$1 readme=$2 model=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/kovran.h lib/libkovran.so lib/libkovran_host.so lib/libzelu.so bin/kovran-chat \
         lib/cmake/kovran/kovranConfig.cmake lib/cmake/kovran/kovranConfigVersion.cmake; do
  [[ -e $prefix/$f ]] || { echo "not installed: $f"; exit 1; }
done

# Every C block of the README is a program of its own, taken as it stands.
mkdir "$work/app"
awk -v dir="$work/app" '/^```c$/ {n++; on = 1; next} /^```$/ {on = 0} on {print > (dir "/example" n ".c")}' "$readme"
[[ -s $work/app/example1.c ]] || { echo "no C example in $readme"; exit 1; }
examples=()
for f in "$work"/app/example*.c; do examples+=("$(basename "$f" .c)"); done
{
  echo 'cmake_minimum_required(VERSION 3.22)'
  echo 'project(readme_examples C)'
  echo 'find_package(kovran 0.1 REQUIRED)'
  for e in "${examples[@]}"; do
    echo "add_executable($e $e.c)"
    echo "target_compile_options($e PRIVATE -Wall -Wextra -Werror)"
    echo "target_link_libraries($e PRIVATE kovran::kovran)"
  done
} > "$work/app/CMakeLists.txt"
cmake -S "$work/app" -B "$work/app/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/app/build" >/dev/null

# The first is the chat turn: one reply.
reply=$("$work/app/build/example1" "$model" | grep -v '^kovran_version: ')
echo "example: $reply"
[[ $reply =~ ^[A-Z].*[.?!]$ ]] || { echo "the example gave no reply"; exit 1; }

# The generation controls: a seeded reply, the same on every run, and the report's line.
if [[ -x $work/app/build/example2 ]]; then
  first=$("$work/app/build/example2" "$model" | grep -v '^kovran_version: ')
  again=$("$work/app/build/example2" "$model" | grep -v '^kovran_version: ')
  echo "controls example: $first"
  [[ $first =~ \[end\ reason\ [1-8],\ [1-9][0-9]*\ tokens,\ context\ [1-9][0-9]*\ of\ [1-9][0-9]*\]$ ]] ||
    { echo "the controls example gave no report"; exit 1; }
  [[ $first == "$again" ]] || { echo "the seeded example replied differently the second time"; exit 1; }
fi

# Failure reasons: a model the runtime rejects, then options out of range, in the library's words.
if [[ -x $work/app/build/example3 ]]; then
  if "$work/app/build/example3" "$work/no-such-model.json" >/dev/null 2>"$work/why"; then
    echo "the failure example opened a missing model"; exit 1
  fi
  grep -q "^cannot open $work/no-such-model.json: the runtime libzelu.so rejected the model $work/no-such-model.json: ZeluCreateContext returned [0-9-]*$" "$work/why" ||
    { echo "the failure example gave no reason:"; cat "$work/why"; exit 1; }
  "$work/app/build/example3" "$model" >/dev/null 2>"$work/why"
  grep -qx "options refused: max_new_tokens: -1 is not allowed: 0 (no cap) or more" "$work/why" ||
    { echo "the failure example gave no option reason:"; cat "$work/why"; exit 1; }
  echo "failure example: $(cat "$work/why")"
fi

# Conversations: the saved turns come back after another chat, in one rebuilt prompt.
if [[ -x $work/app/build/example4 ]]; then
  out=$("$work/app/build/example4" "$model" | grep -v '^kovran_version: ')
  echo "conversation example: $out"
  [[ $out =~ ^\[rebuilt\ 1,\ 1\ turns\ kept,\ [1-9][0-9]*\ tokens\ in\ the\ question\]$ ]] ||
    { echo "the conversation example did not restore its chat"; exit 1; }
fi

# The thinking section: the demo model has none, so the whole reply is the answer.
if [[ -x $work/app/build/example5 ]]; then
  out=$("$work/app/build/example5" "$model" 2>/dev/null | grep -v '^kovran_version: ' | tail -1)
  echo "thinking example: $out"
  [[ $out =~ ^\[0\ thinking\ tokens,\ [1-9][0-9]*\ answer\ tokens\]$ ]] ||
    { echo "the thinking example gave no report"; exit 1; }
fi

# Replies in a format: the tool call is one compact object of its schema, complete, and the
# schema the library cannot compile is refused in its words.
if [[ -x $work/app/build/example6 ]]; then
  mapfile -t lines < <("$work/app/build/example6" "$model" | grep -v '^kovran_version: ')
  echo "format example: ${lines[*]}"
  call='^\{"name":"get_weather","arguments":\{"city":"([^"\\]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4}){0,40}","unit":"(celsius|fahrenheit)","days":[1-7]\}\}$'
  [[ ${#lines[@]} -eq 3 && ${lines[0]} =~ $call ]] || { echo "the format example gave no tool call"; exit 1; }
  [[ ${lines[1]} == "[format complete 1, end reason 1]" ]] || { echo "the format example's reply was not complete"; exit 1; }
  [[ ${lines[2]} == "[refused: schema /properties/age: keyword 'if' is not supported]" ]] ||
    { echo "the format example's bad schema was not refused in the library's words"; exit 1; }
fi

reply=$("$prefix/bin/kovran-chat" --model "$model" --prompt hello | grep -v '^kovran_version: ')
echo "installed kovran-chat: $reply"
[[ $reply =~ ^[A-Z].*[.?!]$ ]] || { echo "the installed kovran-chat gave no reply"; exit 1; }
