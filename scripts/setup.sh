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

source "$(dirname "$0")/install_packages.sh"
install_packages setup "${packages[@]}"
