#!/usr/bin/env bash
# Selection and compression on one large simulator log of 1,000 sections, all in one run:
#  (a) a collection that selects one kernel in the thousand (by name, and by position) beside
#      cp of the log plus emptying it: it only reads the log through;
#  (b) a zstd:1 collection beside the zstd command compressing the same log with all cores,
#      with the size of what each writes and the collecting process's peak memory, and an
#      uncompressed collection of every kernel beside the floor of (a);
#  (c) what preloading the collector costs a process that starts and ends (/bin/true), and
#      what loading libzstd with it would add.
# The collections go through the preloaded collector in front of the runtime that does
# nothing: a host launches 1,000 kernels and only its stream synchronisation is timed. The
# log is written before the host starts, and its page cache is warm for every command.
#
# Usage: bench/compression/run.sh [MIB] [DIR]
#   MIB  size of the log in MiB (default 1024)
#   DIR  where the files go (default /dev/shm, else $TMPDIR or /tmp); everything is removed
# Environment: VORKEL_BENCH_BUILD (build directory, default build-bench in the checkout),
# VORKEL_BENCH_ROUNDS (rounds, default 3; the best time of each command counts),
# VORKEL_BENCH_LOAD_ROUNDS (runs of /bin/true per preload, default 500).
# A target that is missed is said, and the script still ends with status 0.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
load_rounds=${VORKEL_BENCH_LOAD_ROUNDS:-500}
kernels=1000
needle=500

# The zstd command and libzstd come from scripts/setup.sh.
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORKEL_BUILD_BENCH=ON \
  -DVORKEL_BUILD_TESTS=OFF -DVORKEL_SANITIZE= >/dev/null
cmake --build "$build" -j"$(nproc)" --target collection_split_tool compression_collection_host \
  compression_load_timer vorkel_simcollector >/dev/null
tool=$build/bench/collection/collection_split_tool
host=$build/bench/compression/compression_collection_host
timer=$build/bench/compression/compression_load_timer
library=$build/libvorkel_simcollector.so

work=$(mktemp -d "$dir/vorkel-compression-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
name=core0_instr_log.dump
master=$work/master.log
camodel=$work/camodel
data=$work/data
log=$camodel/$name
copy=$work/copy.log
whole=$work/whole.zst

# "met" when a <= limit, else "MISSED".
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? "met" : "MISSED" }'; }
fresh() {
  rm -rf "$data" "$camodel" "$copy" "$whole"
  mkdir -p "$data" "$camodel"
  cp "$master" "$log"
  warm "$log"
}
problems=()
problem() { problems+=("$1"); }

# One collection of the $kernels launches with the given settings, from a fresh copy of the
# log. Sets sync_s (the synchronisation's seconds) and peak_kib (the host's peak memory).
collect() {
  fresh
  local out
  out=$("$tool" run env VORKEL_DATA_PATH="$data" VORKEL_CAMODEL_LOG="$camodel" VORKEL_LOG_LEVEL=1 \
    "$@" LD_PRELOAD="$library" "$host" "$kernels" "$needle" 2>"$work/err")
  sync_s=$(sed -n 1p <<<"$out")
  peak_kib=$(sed -n 2p <<<"$out" | cut -d' ' -f2)
  # Anything but the library's farewell line at its unload is a WARNING worth showing.
  local said
  said=$(grep -v 'de-initialized' "$work/err" | head -c 400 || true)
  if [ -n "$said" ]; then
    problem "the collection with ${*:-no settings} said: $said"
  fi
  if [ -s "$log" ]; then
    problem "the collection with ${*:-no settings} left the log holding $(stat -c %s "$log") bytes"
  fi
}

# The kernel directories in launch order, and the log file each holds.
launch_files() {  # suffix
  local k
  for ((k = 0; k < kernels; k++)); do
    if ((k == needle)); then echo "$data/needle_$k/$name$1"; else echo "$data/haystack_$k/$name$1"; fi
  done
}

# The generator writes 100-byte lines, as many to each section; a log of whole sections only,
# so that every byte of it belongs to one of the $kernels kernels.
lines_per_section=$((mib * 1048576 / 100 / kernels))
"$tool" generate "$master" $((lines_per_section * kernels * 100)) $kernels 2>/dev/null
log_bytes=$(stat -c %s "$master")

apart_bytes= cp_s= empty_s= zstd_s= zstd1_s= zstd_bytes= name_s= name_kib= position_s= position_kib= plain_s= plain_kib=
z1_s= z1_kib= z1_bytes=
for ((round = 1; round <= rounds; round++)); do
  # The floors: cp of the log and emptying it; the zstd command on the whole log.
  fresh
  read -r s _ <<<"$(timed cp "$log" "$copy")"
  cp_s=$(min "$cp_s" "$s")
  read -r s _ <<<"$(timed truncate -s 0 "$log")"
  empty_s=$(min "$empty_s" "$s")
  fresh
  read -r s _ <<<"$(timed zstd -1 -T0 -q -f "$log" -o "$whole")"
  zstd_s=$(min "$zstd_s" "$s")
  zstd_bytes=$(stat -c %s "$whole")
  # On one core, for scale: what compressing takes without zstd's workers.
  read -r s _ <<<"$(timed zstd -1 -T1 -q -f "$log" -o "$whole")"
  zstd1_s=$(min "$zstd1_s" "$s")

  # (a) One kernel in a thousand, by name and by position: one directory, the log emptied.
  collect VORKEL_KERNEL_FILTER=needle
  name_s=$(min "$name_s" "$sync_s")
  name_kib=$(max "$name_kib" "$peak_kib")
  if [ "$(ls "$data")" != "needle_$needle" ]; then
    problem "the name filter did not collect exactly needle_$needle: $(ls "$data" | head -3)"
  fi
  collect VORKEL_LAUNCH_SKIP=$needle VORKEL_LAUNCH_COUNT=1
  position_s=$(min "$position_s" "$sync_s")
  position_kib=$(max "$position_kib" "$peak_kib")
  if [ "$(ls "$data")" != "needle_$needle" ]; then
    problem "skip and count did not collect exactly needle_$needle: $(ls "$data" | head -3)"
  fi

  # (b) Every kernel, compressed at level 1 with as many workers as cores; and uncompressed,
  # for comparison.
  collect VORKEL_COMPRESS=zstd:1
  z1_s=$(min "$z1_s" "$sync_s")
  z1_kib=$(max "$z1_kib" "$peak_kib")
  mapfile -t files < <(launch_files .zst)
  if ! z1_bytes=$(cat "${files[@]}" | wc -c); then
    problem "the zstd:1 collection did not write every kernel's .zst file"
  fi
  # zstd decompresses frames one after another: the files in launch order give back the log.
  if ! cat "${files[@]}" | zstd -d -c -q | cmp -s - "$master"; then
    problem "the compressed kernel files do not decompress to the log"
  fi
  collect
  plain_s=$(min "$plain_s" "$sync_s")
  plain_kib=$(max "$plain_kib" "$peak_kib")
  if ((round == rounds)); then
    # Each kernel's file compressed on its own by the zstd command: what one frame per kernel
    # can reach at best, without the history of the sections before it.
    apart_bytes=$(launch_files "" | xargs -P "$(nproc)" -n 50 sh -c \
      'for f; do zstd -1 -q -c "$f" | wc -c; done' sh | awk '{ n += $1 } END { print n }')
  fi
done
rm -rf "$data" "$camodel" "$copy" "$whole" "$master"

# (c) Preloading the collector, and libzstd beside it, in a process that does nothing else.
# The C++ runtime alone tells how much of the collector's cost is the libraries it needs.
load=$("$timer" "$load_rounds" - libstdc++.so.6 "$library" "$library:libzstd.so.1" -- /bin/true)
bare_us=$(sed -n 1p <<<"$load" | cut -d' ' -f1)
cxx_us=$(sed -n 2p <<<"$load" | cut -d' ' -f1)
collector_us=$(sed -n 3p <<<"$load" | cut -d' ' -f1)
zstd_us=$(sed -n 4p <<<"$load" | cut -d' ' -f1)

floor_s=$(awk -v a="$cp_s" -v b="$empty_s" 'BEGIN { print a + b }')
limit_a=$(awk -v f="$floor_s" 'BEGIN { print 0.5 * f }')
limit_b=$(awk -v z="$zstd_s" 'BEGIN { print 1.2 * z }')
size_off=$(awk -v a="$z1_bytes" -v b="$zstd_bytes" 'BEGIN { d = (a - b) / b; printf "%.4f", d < 0 ? -d : d }')
size_pct=$(awk -v a="$z1_bytes" -v b="$zstd_bytes" 'BEGIN { printf "%+.2f", 100 * (a - b) / b }')

echo "Selection and compression of a ${mib} MiB log ($log_bytes bytes) of $kernels sections in $dir (best of $rounds)"
printf '  %-44s %8.3f s\n' "cp of the log" "$cp_s"
printf '  %-44s %8.3f s\n' "emptying it (truncate)" "$empty_s"
printf '  %-44s %8.3f s\n' "zstd -1 -T0 of the log" "$zstd_s"
printf '  %-44s %8.3f s\n' "zstd -1 -T1 of the log (one core)" "$zstd1_s"
printf '  %-44s %8.3f s  %5s x (cp + emptying)  peak %s MiB\n' "one kernel by name (VORKEL_KERNEL_FILTER)" \
  "$name_s" "$(ratio "$name_s" "$floor_s")" "$(mib_of "$name_kib")"
printf '  %-44s %8.3f s  %5s x (cp + emptying)  peak %s MiB\n' "one kernel by position (SKIP/COUNT)" \
  "$position_s" "$(ratio "$position_s" "$floor_s")" "$(mib_of "$position_kib")"
printf '  %-44s %8.3f s  %5s x zstd -1 -T0  peak %s MiB\n' "every kernel, VORKEL_COMPRESS=zstd:1" \
  "$z1_s" "$(ratio "$z1_s" "$zstd_s")" "$(mib_of "$z1_kib")"
printf '  %-44s %8.3f s  %5s x (cp + emptying)  peak %s MiB\n' "every kernel, uncompressed" \
  "$plain_s" "$(ratio "$plain_s" "$floor_s")" "$(mib_of "$plain_kib")"
printf '  %-44s %12s bytes\n' "zstd -1 -T0 output" "$zstd_bytes"
printf '  %-44s %12s bytes  %s%% of zstd -1 -T0, %s x smaller than the log\n' \
  "zstd:1 kernel files (1,000 frames)" "$z1_bytes" "$size_pct" "$(ratio "$log_bytes" "$z1_bytes")"
printf '  %-44s %12s bytes  %s%% of zstd -1 -T0\n' "zstd -1 of each kernel file on its own" \
  "$apart_bytes" "$(awk -v a="$apart_bytes" -v b="$zstd_bytes" 'BEGIN { printf "%+.2f", 100 * (a - b) / b }')"
echo "Loading, /bin/true started and ended $load_rounds times each (median)"
printf '  %-44s %8.1f us\n' "no preload" "$bare_us"
printf '  %-44s %8.1f us  +%.1f us\n' "the C++ runtime alone (libstdc++.so.6)" "$cxx_us" \
  "$(awk -v a="$cxx_us" -v b="$bare_us" 'BEGIN { print a - b }')"
printf '  %-44s %8.1f us  +%.1f us\n' "the collector (libzstd loaded on first use)" "$collector_us" \
  "$(awk -v a="$collector_us" -v b="$bare_us" 'BEGIN { print a - b }')"
printf '  %-44s %8.1f us  +%.1f us over the collector alone\n' "the collector and libzstd.so.1" \
  "$zstd_us" "$(awk -v a="$zstd_us" -v b="$collector_us" 'BEGIN { print a - b }')"
echo "Targets:"
echo "  (a) one kernel in a thousand at most 0.5 x (cp + emptying):" \
  "by name $(verdict "$name_s" "$limit_a"), by position $(verdict "$position_s" "$limit_a")"
echo "  (b) zstd:1 at most 1.2 x zstd -1 -T0: $(verdict "$z1_s" "$limit_b");" \
  "output within 5% of its size: $(verdict "$size_off" 0.05);" \
  "peak memory at most 64 MiB: $(verdict "$z1_kib" 65536)"
if ((${#problems[@]} > 0)); then
  echo "Problems:"
  printf '  %s\n' "${problems[@]}"
fi
