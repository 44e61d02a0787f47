#!/usr/bin/env bash
# Everyday runs through vorkel-collect on the stand-in runtime and simulator:
#  (a) 3,000 small launches, each synchronised, collected plain and with --compress zstd: the
#      best wall time of each run and their ratio (target: within 1.3 times);
#  (b) the page of a run of 100,000 launches (4 kernel names, 4 streams): the run is collected
#      once, then `vorkel-collect --report DIR --no-summary --html FILE` is timed, with its
#      peak memory (targets: 2 s and 200 MB), and the page's size.
#
# Usage: bench/everyday/run.sh [LAUNCHES [PAGE_LAUNCHES]] (defaults 3000 and 100000)
# Environment: VORKEL_BENCH_BUILD (build directory, default build-bench in the checkout),
# VORKEL_BENCH_ROUNDS (rounds, default 3; the best time of each command counts), TMPDIR.
# A target that is missed is said, and the script still ends with status 0.
set -euo pipefail

launches=${1:-3000}
page_launches=${2:-100000}
set --
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORKEL_BUILD_BENCH=ON \
  -DVORKEL_BUILD_TESTS=OFF -DVORKEL_SANITIZE= >/dev/null
cmake --build "$build" -j8 --target collection_split_tool everyday_launches_host vorkel_collect \
  vorkel_simcollector >/dev/null
tool=$build/bench/collection/collection_split_tool
host=$build/bench/everyday/everyday_launches_host
collect=$build/vorkel-collect

work=$(mktemp -d "$dir/vorkel-everyday-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? "met" : "MISSED" }'; }

# One run of the host through vorkel-collect into a fresh data directory; sets secs and kib.
one_run() {
  rm -rf "$work/data" "$work/camodel"
  mkdir -p "$work/camodel"
  local out
  out=$(STANDIN_SIMULATOR=launch "$tool" run "$collect" --no-progress --no-summary \
    -o "$work/data" --camodel-log "$work/camodel" "$@" 2>"$work/err")
  secs=${out% *}
  kib=${out#* }
}

echo "== (a) $launches launches, each synchronised (best of $rounds)"
plain=
zstd=
for _ in $(seq "$rounds"); do
  one_run -- "$host" "$launches" 1 4 1
  plain=$(min "$plain" "$secs")
  one_run --compress zstd -- "$host" "$launches" 1 4 1
  zstd=$(min "$zstd" "$secs")
done
files=$(find "$work/data" -name '*.zst' | wc -l)
echo "  uncompressed:     ${plain} s"
echo "  --compress zstd:  ${zstd} s  ($files kernel log files, each one zstd frame)"
r=$(ratio "$zstd" "$plain")
echo "  ratio: $r (target 1.3: $(verdict "$r" 1.3))"

echo "== (b) the page of $page_launches launches"
rm -rf "$work/data" "$work/camodel"
mkdir -p "$work/camodel"
STANDIN_SIMULATOR=launch "$collect" --no-progress --no-summary -o "$work/data" \
  --camodel-log "$work/camodel" -- "$host" "$page_launches" 1000 4 4 2>/dev/null
best=
peak=
for _ in $(seq "$rounds"); do
  rm -f "$work/page.html"
  out=$("$tool" run "$collect" --report "$work/data" --no-summary --html "$work/page.html")
  best=$(min "$best" "${out% *}")
  peak=$(max "$peak" "${out#* }")
done
size=$(stat -c %s "$work/page.html")
echo "  written in ${best} s (target 2 s: $(verdict "$best" 2)), peak memory $(mib_of "$peak") MiB" \
  "(target 200 MB = 190.7 MiB: $(verdict "$(mib_of "$peak")" 190.7)), page $(mib_of $((size / 1024))) MiB"
