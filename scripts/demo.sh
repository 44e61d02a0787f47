#!/usr/bin/env bash
# Builds everything and runs the demo host with the collector preloaded, on the stand-in
# runtime and simulator, then shows the data directory the collector filled.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VORKEL_BUILD_DIR:-$root/build}
VORKEL_BUILD_DIR=$build "$root/scripts/build.sh"

run=$build/demo-run
rm -rf "$run"
mkdir -p "$run/camodel"
echo "== demo host, collector preloaded (log level 2)"
VORKEL_LOG_LEVEL=2 \
VORKEL_DATA_PATH="$run/data" \
VORKEL_CAMODEL_LOG="$run/camodel" \
LD_PRELOAD="$build/libvorkel_simcollector.so" \
  "$build/demo/vorkel_demo" "$build/demo/kernels.o"

echo
echo "== data directory $run/data"
if [ ! -d "$run/data" ]; then
  echo "(nothing was written)"
  exit 0
fi
(cd "$run/data" && find . -mindepth 1 | sort | sed 's|^\./||')
first=$(cd "$run/data" && ls -d add_custom_0 2>/dev/null || true)
if [ -n "$first" ]; then
  echo
  echo "== $first/core0_instr_log.dump"
  cat "$run/data/$first/core0_instr_log.dump"
fi
