#!/usr/bin/env bash
# Builds everything and runs all tests. Usage: scripts/test.sh [extra cmake arguments...]
# VORKEL_BUILD_DIR chooses the build directory (default: build); VORKEL_CTEST_ARGS adds
# arguments to ctest (for example "-L concurrency").
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VORKEL_BUILD_DIR:-$root/build}
VORKEL_BUILD_DIR=$build "$root/scripts/build.sh" "$@"
cd "$build"
# shellcheck disable=SC2086
ctest --output-on-failure -j"$(nproc)" ${VORKEL_CTEST_ARGS:-}
