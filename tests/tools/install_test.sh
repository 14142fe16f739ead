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

# The example is the README's only C block, taken as it stands.
mkdir "$work/app"
awk '/^```c$/ {on = 1; next} /^```$/ {on = 0} on' "$readme" > "$work/app/chat_turn.c"
[[ -s $work/app/chat_turn.c ]] || { echo "no C example in $readme"; exit 1; }
cat > "$work/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.22)
project(chat_turn C)
find_package(kovran 0.1 REQUIRED)
add_executable(chat_turn chat_turn.c)
target_compile_options(chat_turn PRIVATE -Wall -Wextra -Werror)
target_link_libraries(chat_turn PRIVATE kovran::kovran)
CMAKE
cmake -S "$work/app" -B "$work/app/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/app/build" >/dev/null

reply=$("$work/app/build/chat_turn" "$model" | grep -v '^kovran_version: ')
echo "example: $reply"
[[ $reply =~ ^[A-Z].*[.?!]$ ]] || { echo "the example gave no reply"; exit 1; }

reply=$("$prefix/bin/kovran-chat" --model "$model" --prompt hello | grep -v '^kovran_version: ')
echo "installed kovran-chat: $reply"
[[ $reply =~ ^[A-Z].*[.?!]$ ]] || { echo "the installed kovran-chat gave no reply"; exit 1; }
