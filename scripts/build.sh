#!/usr/bin/env bash
# Configures and builds the project. Usage: scripts/build.sh [extra cmake arguments...]
# VORKEL_BUILD_DIR chooses the build directory (default: build). It installs nothing: what the
# build needs is installed by scripts/setup.sh, which the README's two commands and CI run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VORKEL_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DVORKEL_BUILD_TESTS=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
