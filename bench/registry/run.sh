#!/usr/bin/env bash
# The launch path: rtKernelLaunch through the preloaded collector against a bare forwarder
# that only looks the runtime up and calls it, both in front of a runtime that does nothing, at
# 1, 4, 8 and 16 threads, each launching on a stream of its own and synchronising it every
# 4,096 launches (so that collections run while the other threads launch). The collector runs
# as a bare preload (section order "stream", no manifest), with the manifest on in launch order
# (the call is timed and launches are serialised), with the manifest on in section order
# "stream", and with the launcher's default settings (the manifest on, section order "auto").
# Prints the least and the median of 5 rounds per launch and the ratios to the bare forwarder
# at the same thread count. Then the registration path: 20,000 stubs registered under names of
# their own, with no kernel selection and with the selection by a whole name, by an
# expression, and by an expression that makes a backtracking matcher take exponential time;
# best of 7 runs each, and their ratios to the run without a selection.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VORKEL_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORKEL_BUILD_TESTS=OFF \
  -DVORKEL_BUILD_BENCH=ON -DVORKEL_SANITIZE= >/dev/null
cmake --build "$build" -j"$(nproc)" --target launch_bench register_bench vorkel_bare_forwarder \
  vorkel_simcollector >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/camodel" "$work/data"

run() {  # preload [settings...] -> prints "threads min_ns median_ns" lines
  local preload=$1
  shift
  rm -rf "$work/data" && mkdir "$work/data"
  env VORKEL_LOG_LEVEL=0 VORKEL_DATA_PATH="$work/data" VORKEL_CAMODEL_LOG="$work/camodel" \
    "$@" LD_PRELOAD="$preload" \
    "$build/bench/registry/launch_bench" --benchmark_repetitions=5 \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"?BM_/ && !/_(mean|median|stddev|cv)"?,/ {
               name=$1; gsub(/"/, "", name); split(name, p, "threads:"); t=p[2] + 0
               n[t]++; v[t, n[t]]=$3 }
             END { for (t in n) {
                     for (i = 1; i <= n[t]; i++) for (j = i + 1; j <= n[t]; j++)
                       if (v[t, j] < v[t, i]) { x=v[t, i]; v[t, i]=v[t, j]; v[t, j]=x }
                     m = n[t] % 2 ? v[t, (n[t] + 1) / 2] : (v[t, n[t] / 2] + v[t, n[t] / 2 + 1]) / 2
                     print t, v[t, 1], m } }'
}

library="$build/libvorkel_simcollector.so"
bare=$(run "$library")
launch_order=$(run "$library" VORKEL_MANIFEST=1 VORKEL_SECTION_ORDER=launch)
stream_order=$(run "$library" VORKEL_MANIFEST=1 VORKEL_SECTION_ORDER=stream)
defaults=$(run "$library" VORKEL_MANIFEST=1 VORKEL_SECTION_ORDER=auto)
floor=$(run "$build/bench/registry/libvorkel_bare_forwarder.so")

echo "rtKernelLaunch, log level 0, 5 rounds: least / median ns per launch (wall clock), and the"
echo "ratios of each to the floor's least / median at the same thread count"
printf "%-8s %-17s %-17s %-17s %-17s %-17s\n" threads "floor" "bare preload" "manifest+launch" \
  "manifest+stream" "launcher default"
join <(echo "$bare" | sort) <(echo "$launch_order" | sort) | join - <(echo "$stream_order" | sort) |
  join - <(echo "$defaults" | sort) | join - <(echo "$floor" | sort) | sort -n |
  awk '{ printf "%-8s %7.1f / %-7.1f", $1, $10, $11
         for (i = 2; i <= 8; i += 2)
           printf " %5.2f / %-7.2f  ", $i / $10, $(i + 1) / $11
         printf "\n" }'
echo "(bare preload: section order \"stream\", no manifest; manifest+launch: VORKEL_MANIFEST=1"
echo " VORKEL_SECTION_ORDER=launch; manifest+stream: VORKEL_MANIFEST=1 VORKEL_SECTION_ORDER=stream;"
echo " launcher default: VORKEL_MANIFEST=1 VORKEL_SECTION_ORDER=auto;"
echo " floor: a bare forwarder; all in front of a runtime that does nothing)"
echo "target: every ratio at most 1.50"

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
