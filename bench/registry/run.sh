#!/usr/bin/env bash
# The launch path: rtKernelLaunch through the preloaded collector against a bare forwarder
# that only looks the runtime up and calls it. Prints the times per launch and their ratio.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VORKEL_BENCH_BUILD:-$root/build-bench}
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORKEL_BUILD_TESTS=OFF \
  -DVORKEL_BUILD_BENCH=ON -DVORKEL_SANITIZE= >/dev/null
cmake --build "$build" -j"$(nproc)" --target launch_bench vorkel_bare_forwarder vorkel_simcollector >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/camodel" "$work/data"

run() {  # preload -> prints "threads ns_per_launch" lines
  env VORKEL_LOG_LEVEL=0 VORKEL_DATA_PATH="$work/data" VORKEL_CAMODEL_LOG="$work/camodel" \
    STANDIN_SIMULATOR=off LD_PRELOAD="$1" \
    "$build/bench/registry/launch_bench" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median"?,/ { name=$1; gsub(/"/, "", name); split(name, p, "threads:");
                           split(p[2], t, "_"); print t[1], $3 }'
}

collector=$(run "$build/libvorkel_simcollector.so")
floor=$(run "$build/bench/registry/libvorkel_bare_forwarder.so")

echo "rtKernelLaunch, log level 0, median of 5 (ns per launch, wall clock)"
printf "%-8s %12s %12s %8s\n" threads collector floor ratio
join <(echo "$collector" | sort) <(echo "$floor" | sort) | sort -n |
  awk '{ printf "%-8s %12.1f %12.1f %8.2f\n", $1, $2, $3, $2 / $3 }'
echo "target: ratio at most 1.50 with one thread"
