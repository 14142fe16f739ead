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
  python3 python3-jsonschema
)

source "$(dirname "$0")/install_packages.sh"
install_packages setup "${packages[@]}"

# Real tokenizers' token lists for the format benchmarks and tests (skipped if unreachable).
"$(dirname "$0")/fetch_vocabularies.sh" || echo "setup: the real vocabularies could not be fetched; their rows are skipped" >&2
