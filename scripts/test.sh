#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests.
# Usage: scripts/test.sh [extra cmake arguments...]
# VORKEL_BUILD_DIR chooses the build directory (default: build); VORKEL_CTEST_ARGS adds
# arguments to ctest (for example "-L concurrency").
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VORKEL_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
# The page's browser tests need chromium; where it cannot be installed they skip and say why.
"$root/scripts/setup.sh" --browser >/dev/null ||
  echo "test.sh: no chromium: the page's browser tests will skip" >&2
VORKEL_BUILD_DIR=$build "$root/scripts/build.sh" "$@"
cd "$build"
# shellcheck disable=SC2086
ctest --output-on-failure -j"$(nproc)" ${VORKEL_CTEST_ARGS:-}
