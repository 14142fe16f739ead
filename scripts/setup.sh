#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test Kovran. Idempotent and quiet.
set -euo pipefail

packages=(
  cmake g++ make git pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcli11-dev libreadline-dev
  clang libclang-rt-dev lld
  g++-aarch64-linux-gnu qemu-user binutils
  openjdk-17-jdk-headless junit4
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
