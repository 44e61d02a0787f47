#!/usr/bin/env bash
# Times the per-kernel split of a simulator log beside cp and csplit of the same file, on the
# same file system with the page cache warm, and reports the split's peak memory, also for a
# log that is one long line. Then runs the block-size benchmark.
#
# Usage: bench/collection/run.sh [MIB] [DIR]
#   MIB  size of the log in MiB (default 1024); the long-line log is half of it
#   DIR  where the files go (default /dev/shm, else $TMPDIR or /tmp); everything is removed
# Environment: VORKEL_BENCH_BUILD (build directory, default build-bench in the checkout),
# VORKEL_BENCH_ROUNDS (rounds, default 3; the best time of each command counts).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
kernels=1000

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORKEL_BUILD_BENCH=ON \
  -DVORKEL_BUILD_TESTS=OFF -DVORKEL_SANITIZE= >/dev/null
cmake --build "$build" -j2 --target collection_split_tool collection_split_bench collection_bench \
  vorkel_simcollector >/dev/null
tool=$build/bench/collection/collection_split_tool
bench=$build/bench/collection/collection_split_bench

work=$(mktemp -d "$dir/vorkel-collection-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
name=core0_instr_log.dump
log=$work/$name
copy=$work/copy/$name
data=$work/data
mkdir -p "$work/copy"

fresh_data() { rm -rf "$data"; mkdir "$data"; }

"$tool" generate "$log" $((mib * 1048576)) $kernels 2>/dev/null
warm "$log"

cp_s= split_s= split_kib= only_s= csplit_s=
for ((round = 1; round <= rounds; round++)); do
  rm -f "$copy"
  read -r s _ <<<"$(timed cp "$log" "$copy")"
  cp_s=$(min "$cp_s" "$s")

  warm "$copy"
  fresh_data
  read -r s kib <<<"$(timed "$tool" split "$copy" "$data" $kernels)"
  split_s=$(min "$split_s" "$s")
  split_kib=$(max "$split_kib" "$kib")
  if [ -s "$copy" ] || [ ! -s "$data/kernel_$((kernels - 1))/$name" ]; then
    echo "the split did not produce what it should" >&2
    exit 1
  fi

  cp "$log" "$copy"
  warm "$copy"
  fresh_data
  read -r s kib <<<"$(timed "$tool" split-only "$copy" "$data" $kernels)"
  only_s=$(min "$only_s" "$s")
  split_kib=$(max "$split_kib" "$kib")
  fresh_data

  mkdir "$work/csplit"
  read -r s _ <<<"$(cd "$work/csplit" && timed csplit -s -z -n 4 -f part "$log" '/+++++/+1' '{*}')"
  csplit_s=$(min "$csplit_s" "$s")
  rm -rf "$work/csplit"
done
rm -f "$log" "$copy"

long_mib=$((mib / 2))
"$tool" generate-long "$copy" $((long_mib * 1048576)) 2>/dev/null
warm "$copy"
fresh_data
read -r long_s long_kib <<<"$(timed "$tool" split "$copy" "$data" 1)"
if [ "$(stat -c %s "$data/kernel_0/$name")" -ne $((long_mib * 1048576 + 6)) ]; then
  echo "the long line was not copied whole" >&2
  exit 1
fi
rm -rf "$data" "$copy"

echo "Split of a ${mib} MiB log of 100-byte lines among $kernels kernels in $dir (best of $rounds)"
printf '  %-34s %8.3f s\n' "cp" "$cp_s"
printf '  %-34s %8.3f s  %5s x cp\n' "split and emptying (DumpLog)" "$split_s" "$(ratio "$split_s" "$cp_s")"
printf '  %-34s %8.3f s  %5s x cp\n' "split alone (log left as it is)" "$only_s" "$(ratio "$only_s" "$cp_s")"
printf '  %-34s %8.3f s  %5s x cp\n' "csplit" "$csplit_s" "$(ratio "$csplit_s" "$cp_s")"
printf '  %-34s %8s MiB\n' "peak memory of the split" "$(mib_of "$split_kib")"
printf '  %-34s %8.3f s  peak %s MiB\n' "one line of ${long_mib} MiB" "$long_s" "$(mib_of "$long_kib")"
echo "Targets: split at most 1.3 x cp and ahead of csplit; peak memory at most 32 MiB."
echo

bench_mib=$((mib < 64 ? mib : 64))
VORKEL_BENCH_DIR=$work VORKEL_BENCH_MIB=$bench_mib "$bench" 2>&1 | grep -v 'de-initialized'

# One collection of 1,000 kernels, with and without the manifest.
collect() {  # [settings...] -> median milliseconds of one collection
  mkdir -p "$work/data" "$work/camodel"
  local csv
  csv=$(env VORKEL_DATA_PATH="$work/data" VORKEL_CAMODEL_LOG="$work/camodel" VORKEL_LOG_LEVEL=0 \
    "$@" LD_PRELOAD="$build/libvorkel_simcollector.so" "$build/bench/collection/collection_bench" \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=csv \
    2>/dev/null)
  rm -rf "$work/data" "$work/camodel"
  # A run that the benchmark gave up (its collection did not make every kernel's directory).
  if grep -q ',true,' <<<"$csv"; then
    echo "the collection benchmark${*:+ with $*} failed: $(grep -m1 ',true,' <<<"$csv" | cut -d, -f10-)" >&2
    exit 1
  fi
  awk -F, '/_median"?,/ { print $3 }' <<<"$csv"
}
bare_ms=$(collect)
manifest_ms=$(collect VORKEL_MANIFEST=1)
echo
echo "A stream synchronisation collecting $kernels kernels from 4 logs (median of 5)"
printf '  %-34s %8.2f ms\n' "bare preload" "$bare_ms"
printf '  %-34s %8.2f ms  %5s x bare\n' "with the manifest" "$manifest_ms" "$(ratio "$manifest_ms" "$bare_ms")"
echo "Target: with the manifest at most 1.05 x bare."
