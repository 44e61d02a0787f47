#!/usr/bin/env bash
# A runtime opened with dlopen: rtKernelLaunch taken with dlsym, through the collector and its
# audit module, with the runtime opened RTLD_GLOBAL (the collector's RTLD_NEXT lookup finds it)
# and RTLD_LOCAL (each call also searches the objects loaded after the collector), against the
# same call with nothing preloaded. Then the start of a program with and without the audit
# module. The launches are also made from python3 through ctypes, when it is installed. Prints
# the figures and their ratios.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VORKEL_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORKEL_BUILD_TESTS=OFF \
  -DVORKEL_BUILD_BENCH=ON -DVORKEL_SANITIZE= >/dev/null
cmake --build "$build" -j"$(nproc)" --target dlopen_launch_bench vorkel_null_runtime \
  vorkel_simcollector vorkel_simcollector_audit >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/camodel" "$work/data"
library=$build/libvorkel_simcollector.so
audit=$build/libvorkel_simcollector_audit.so

run() {  # scope [environment...] -> ns per launch
  local scope=$1
  shift
  env VORKEL_LOG_LEVEL=0 VORKEL_DATA_PATH="$work/data" VORKEL_CAMODEL_LOG="$work/camodel" \
    VORKEL_BENCH_RUNTIME="$build/bench/registry/libvorkel_null_runtime.so" \
    VORKEL_BENCH_SCOPE="$scope" "$@" \
    "$build/bench/dlopen/dlopen_launch_bench" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median"?,/ { print $3 }'
}

floor=$(run global)
global=$(run global LD_PRELOAD="$library" LD_AUDIT="$audit")
local_=$(run local LD_PRELOAD="$library" LD_AUDIT="$audit")
echo "rtKernelLaunch taken with dlsym, log level 0, median of 5 (ns per launch, wall clock)"
printf "%-34s %10s %8s\n" "" ns ratio
awk -v f="$floor" -v g="$global" -v l="$local_" 'BEGIN {
  printf "%-34s %10.1f %8.2f\n", "nothing preloaded (floor)", f, 1
  printf "%-34s %10.1f %8.2f\n", "collector + audit, RTLD_GLOBAL", g, g / f
  printf "%-34s %10.1f %8.2f\n", "collector + audit, RTLD_LOCAL", l, l / f }'

# The same from Python, the launches never synchronised (a collection is not what is measured).
python=$(command -v python3 || true)
if [ -n "$python" ]; then
  py() {  # scope [environment...] -> ns per call
    local scope=$1
    shift
    env VORKEL_LOG_LEVEL=0 VORKEL_DATA_PATH="$work/data" VORKEL_CAMODEL_LOG="$work/camodel" "$@" \
      "$python" "$root/bench/dlopen/ctypes_loop.py" \
      "$build/bench/registry/libvorkel_null_runtime.so" "$scope" 200000 2>/dev/null
  }
  pfloor=$(py global)
  pglobal=$(py global LD_PRELOAD="$library" LD_AUDIT="$audit")
  plocal=$(py local LD_PRELOAD="$library" LD_AUDIT="$audit")
  echo
  echo "the same from python3 through ctypes, 200000 launches (ns per call)"
  awk -v f="$pfloor" -v g="$pglobal" -v l="$plocal" 'BEGIN {
    printf "%-34s %10.1f %8.2f\n", "nothing preloaded (floor)", f, 1
    printf "%-34s %10.1f %8.2f\n", "collector + audit, RTLD_GLOBAL", g, g / f
    printf "%-34s %10.1f %8.2f\n", "collector + audit, RTLD_LOCAL", l, l / f }'
fi

start() {  # [environment...] -> ms for 200 starts of /bin/true
  local t0 t1
  t0=$(date +%s%N)
  for _ in $(seq 200); do env "$@" /bin/true 2>/dev/null; done
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000000 ))
}
bare=$(start LD_PRELOAD="$library")
audited=$(start LD_PRELOAD="$library" LD_AUDIT="$audit")
echo
echo "200 starts of /bin/true with the collector preloaded: ${bare} ms without the audit module,"
echo "${audited} ms with it"
