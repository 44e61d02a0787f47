#!/usr/bin/env bash
# The launch path: rtKernelLaunch through the preloaded collector against a bare forwarder
# that only looks the runtime up and calls it, both in front of a runtime that does nothing.
# The collector runs as a bare preload, and with the manifest on in launch order (its most
# expensive launch path: the call is timed and launches are serialised). Prints the times per
# launch and their ratios to the bare forwarder. Then the registration path: 20,000 stubs
# registered under names of their own, with no kernel selection and with the selection by a
# whole name, by an expression, and by an expression that makes a backtracking matcher take
# exponential time; best of 7 runs each, and their ratios to the run without a selection.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VORKEL_BENCH_BUILD:-$root/build-bench}
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORKEL_BUILD_TESTS=OFF \
  -DVORKEL_BUILD_BENCH=ON -DVORKEL_SANITIZE= >/dev/null
cmake --build "$build" -j"$(nproc)" --target launch_bench register_bench vorkel_bare_forwarder \
  vorkel_simcollector >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/camodel" "$work/data"

run() {  # preload [settings...] -> prints "threads ns_per_launch" lines
  local preload=$1
  shift
  env VORKEL_LOG_LEVEL=0 VORKEL_DATA_PATH="$work/data" VORKEL_CAMODEL_LOG="$work/camodel" \
    "$@" LD_PRELOAD="$preload" \
    "$build/bench/registry/launch_bench" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median"?,/ { name=$1; gsub(/"/, "", name); split(name, p, "threads:");
                           split(p[2], t, "_"); print t[1], $3 }'
}

collector=$(run "$build/libvorkel_simcollector.so")
manifest=$(run "$build/libvorkel_simcollector.so" VORKEL_MANIFEST=1 VORKEL_SECTION_ORDER=launch)
floor=$(run "$build/bench/registry/libvorkel_bare_forwarder.so")

echo "rtKernelLaunch, log level 0, median of 5 (ns per launch, wall clock)"
printf "%-8s %12s %12s %12s %8s %8s\n" threads collector manifest floor ratio ratio
join <(echo "$collector" | sort) <(echo "$manifest" | sort) | join - <(echo "$floor" | sort) |
  sort -n | awk '{ printf "%-8s %12.1f %12.1f %12.1f %8.2f %8.2f\n", $1, $2, $3, $4, $2 / $4, $3 / $4 }'
echo "(manifest: VORKEL_MANIFEST=1 VORKEL_SECTION_ORDER=launch; ratios to the floor, a bare"
echo " forwarder; both in front of a runtime that does nothing)"
echo "target: ratio at most 1.50 with one thread, with the manifest on in launch order"

# One registration run: prints the microseconds the 20,000 registrations took.
register() {  # preload filter
  env VORKEL_LOG_LEVEL=0 VORKEL_DATA_PATH="$work/data" VORKEL_CAMODEL_LOG="$work/camodel" \
    VORKEL_KERNEL_FILTER="$2" LD_PRELOAD="$1" "$build/bench/registry/register_bench" 20000 \
    2>/dev/null | cut -d' ' -f1
}
best_of() {  # preload filter -> the least of 7 runs
  local best="" t i
  for i in 1 2 3 4 5 6 7; do
    t=$(register "$1" "$2")
    best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  echo "$best"
}

echo
echo "rtFunctionRegister of 20,000 stubs, log level 0, best of 7 (ms for all of them, wall clock)"
library="$build/libvorkel_simcollector.so"
none=$(best_of "$library" "")
printf "%-52s %10s %8s\n" "VORKEL_KERNEL_FILTER" ms ratio
for filter in "" "fused_matmul_bias_gelu_f16_tile42_mix" "regex:tile4[0-9]_" "regex:(a|aa)*b"; do
  if [ -z "$filter" ]; then t=$none; else t=$(best_of "$library" "$filter"); fi
  awk -v f="${filter:-(none)}" -v t="$t" -v n="$none" \
    'BEGIN { printf "%-52s %10.2f %8.2f\n", f, t / 1000, t / n }'
done
floor=$(best_of "$build/bench/registry/libvorkel_bare_forwarder.so" "")
awk -v t="$floor" 'BEGIN { printf "%-52s %10.2f\n", "(bare forwarder)", t / 1000 }'
echo "(names \"fused_matmul_bias_gelu_f16_tile<N>_mix\"; ratios to the collector without a filter)"
echo "target: a filter costs about what no filter costs"
