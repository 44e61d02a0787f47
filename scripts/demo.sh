#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the demo host through vorkel-collect,
# on the stand-in runtime and simulator: the launcher preloads the collector, and when the host
# ends it prints what was collected. Then shows one kernel's trace as the collector cut it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VORKEL_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
VORKEL_BUILD_DIR=$build "$root/scripts/build.sh"

run=$build/demo-run
rm -rf "$run"
mkdir -p "$run/camodel"
echo "== vorkel-collect --log-level 2 -- vorkel_demo kernels.o"
# The host's own output, the collector's diagnostic lines (log level 2) and, at the end, the
# launcher's summary; a JSON copy of the summary goes to summary.json.
status=0
# The stand-in simulator writes a stream's traces when the stream is synchronised; the
# launcher's default section order, auto, finds that from the logs.
STANDIN_SIMULATOR=sync "$build/vorkel-collect" --log-level 2 \
  --data-path "$run/data" --camodel-log "$run/camodel" --json "$run/summary.json" \
  -- "$build/demo/vorkel_demo" "$build/demo/kernels.o" || status=$?

first=$run/data/add_custom_0/core0_instr_log.dump
if [ -f "$first" ]; then
  echo
  echo "== add_custom_0/core0_instr_log.dump"
  cat "$first"
fi
echo
echo "(JSON summary: $run/summary.json)"
exit "$status"
