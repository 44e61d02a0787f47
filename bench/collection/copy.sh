#!/usr/bin/env bash
# The split against cp and the emptying of the log, side by side on tmpfs and on a disk file
# system, with the page cache warm:
#   - a 1 GiB log of 1,000 sections: the exported DumpLog, and a synchronisation collecting
#     1,000 kernels through the preloaded collector;
#   - 100,000 tiny sections in each of four logs: a synchronisation with 100,000 kernels
#     pending in one collection, with its peak memory (and with the manifest on).
# "cp + emptying" copies the log(s) with cp (which lets the kernel copy on both) and then cuts
# the log to length zero: the least any split that leaves the log empty can cost.
#
# Usage: bench/collection/copy.sh [MIB] [TMPFS_DIR] [DISK_DIR]
#   MIB        size of the large log in MiB (default 1024)
#   TMPFS_DIR  a directory on tmpfs (default /dev/shm)
#   DISK_DIR   a directory on a disk file system (default /var/tmp)
# Environment: VORKEL_BENCH_BUILD, VORKEL_BENCH_ROUNDS (default 3; the best time counts),
# VORKEL_BENCH_TINY (sections of the tiny logs, default 100000), VORKEL_BENCH_TINY_ROUNDS
# (rounds of the tiny logs, default 1: making and removing 100,000 directories on a disk
# takes most of a minute).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
tmpfs_dir=${2:-/dev/shm}
disk_dir=${3:-/var/tmp}
kernels=1000
tiny=${VORKEL_BENCH_TINY:-100000}
tiny_rounds=${VORKEL_BENCH_TINY_ROUNDS:-1}

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORKEL_BUILD_BENCH=ON \
  -DVORKEL_BUILD_TESTS=OFF -DVORKEL_SANITIZE= >/dev/null
cmake --build "$build" -j4 --target collection_split_tool collection_pending_host \
  vorkel_simcollector vorkel_null_runtime >/dev/null
tool=$build/bench/collection/collection_split_tool
host=$build/bench/collection/collection_pending_host
library=$build/libvorkel_simcollector.so
name=core0_instr_log.dump

# The preloaded host collecting `$1` kernels from the logs in $work/camodel into $work/data.
collect() {  # "kernels [launch-only]" [settings...] -> "<seconds> <peak KiB>"
  local n=$1
  shift
  env VORKEL_DATA_PATH="$work/data" VORKEL_CAMODEL_LOG="$work/camodel" VORKEL_LOG_LEVEL=0 "$@" \
    LD_PRELOAD="$library" "$tool" run "$host" $n 2>/dev/null
}
# A fresh data directory and log directory; the file system's dirty pages are written out
# first, so that the write-back of one command does not count towards the next.
fresh() {
  rm -rf "$work/data" "$work/camodel" "$work/copy"
  mkdir "$work/data" "$work/camodel" "$work/copy"
  sync -f "$work"
}

declare -A result
for fs in tmpfs disk; do
  if [ "$fs" = tmpfs ]; then base=$tmpfs_dir; else base=$disk_dir; fi
  work=$(mktemp -d "$base/vorkel-copy-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  fstype=$(stat -f -c %T "$work")
  log=$work/original
  "$tool" generate "$log" $((mib * 1048576)) $kernels 2>/dev/null
  warm "$log"
  cp_s= dump_s= sync_s= sync_kib=
  for ((round = 1; round <= rounds; round++)); do
    fresh
    cp "$log" "$work/camodel/$name"
    warm "$work/camodel/$name"
    sync -f "$work"
    read -r s _ <<<"$(timed sh -c "cp '$work/camodel/$name' '$work/copy/$name' && : >'$work/camodel/$name'")"
    cp_s=$(min "$cp_s" "$s")

    fresh
    cp "$log" "$work/camodel/$name"
    warm "$work/camodel/$name"
    sync -f "$work"
    read -r s _ <<<"$(timed "$tool" split "$work/camodel/$name" "$work/data" $kernels)"
    dump_s=$(min "$dump_s" "$s")
    if [ -s "$work/camodel/$name" ] || [ ! -s "$work/data/kernel_$((kernels - 1))/$name" ]; then
      echo "DumpLog did not produce what it should on $fs" >&2
      exit 1
    fi

    fresh
    cp "$log" "$work/camodel/$name"
    warm "$work/camodel/$name"
    sync -f "$work"
    read -r s kib <<<"$(collect $kernels)"
    sync_s=$(min "$sync_s" "$s")
    sync_kib=$(max "$sync_kib" "$kib")
    if [ -s "$work/camodel/$name" ] || [ "$(ls "$work/data" | wc -l)" -ne $kernels ]; then
      echo "the collection did not produce what it should on $fs" >&2
      exit 1
    fi
  done
  rm -f "$log"
  result[$fs.cp]=$cp_s result[$fs.dump]=$dump_s result[$fs.sync]=$sync_s result[$fs.sync_kib]=$sync_kib

  # 100,000 tiny sections in each of four logs.
  tcp_s= tsync_s= tsync_kib= tman_s= tman_kib=
  for ((round = 1; round <= tiny_rounds; round++)); do
    fresh
    "$tool" tiny "$work/camodel" "$tiny"
    read -r s _ <<<"$(timed sh -c "for f in '$work'/camodel/*; do cp \"\$f\" '$work/copy/' && : >\"\$f\"; done")"
    tcp_s=$(min "$tcp_s" "$s")

    fresh
    "$tool" tiny "$work/camodel" "$tiny"
    read -r s kib <<<"$(collect "$tiny")"
    tsync_s=$(min "$tsync_s" "$s")
    tsync_kib=$(max "$tsync_kib" "$kib")
    if [ "$(ls "$work/data" | wc -l)" -ne "$tiny" ]; then
      echo "the collection of $tiny kernels did not make every directory on $fs" >&2
      exit 1
    fi

    fresh
    "$tool" tiny "$work/camodel" "$tiny"
    read -r s kib <<<"$(collect "$tiny" VORKEL_MANIFEST=1)"
    tman_s=$(min "$tman_s" "$s")
    tman_kib=$(max "$tman_kib" "$kib")
  done
  # The same host with nothing pending, and launching without collecting: what the process
  # and its launch record take without any collection.
  fresh
  read -r _ idle_kib <<<"$(collect 0)"
  read -r _ launch_kib <<<"$(collect "$tiny launch-only")"
  result[$fs.tcp]=$tcp_s result[$fs.tsync]=$tsync_s result[$fs.tsync_kib]=$tsync_kib
  result[$fs.tman]=$tman_s result[$fs.tman_kib]=$tman_kib result[$fs.idle_kib]=$idle_kib
  result[$fs.launch_kib]=$launch_kib
  result[$fs.type]=$fstype
  rm -rf "$work"
  trap - EXIT
done

row() {  # label key-suffix [ratio-to-suffix]
  local label=$1 key=$2 base=${3:-}
  printf '  %-44s' "$label"
  for fs in tmpfs disk; do
    if [ -n "$base" ]; then
      printf ' %8.3f s %5s x' "${result[$fs.$key]}" "$(ratio "${result[$fs.$key]}" "${result[$fs.$base]}")"
    else
      printf ' %8.3f s        ' "${result[$fs.$key]}"
    fi
  done
  echo
}
mem() {  # label key
  printf '  %-44s' "$1"
  for fs in tmpfs disk; do printf ' %8s MiB        ' "$(mib_of "${result[$fs.$2]}")"; done
  echo
}
echo "The split against cp + emptying the log (best of $rounds, of $tiny_rounds for the tiny"
echo "sections; ratios to cp + emptying)"
printf '  %-44s %-24s %-24s\n' "" "tmpfs (${result[tmpfs.type]})" "disk (${result[disk.type]})"
echo " ${mib} MiB log, $kernels sections"
row "cp + emptying" cp
row "DumpLog (split and emptying)" dump cp
row "synchronisation collecting $kernels kernels" sync cp
mem "  its peak memory" sync_kib
echo " 4 logs of $tiny tiny sections each"
row "cp + emptying the 4 logs" tcp
row "synchronisation collecting $tiny kernels" tsync tcp
mem "  its peak memory" tsync_kib
row "the same with the manifest" tman tcp
mem "  its peak memory" tman_kib
mem "the host with nothing pending, peak memory" idle_kib
mem "the host launching $tiny, no collection" launch_kib
echo "Targets: 1 GiB split at most 1.0 x cp + emptying on both; peak memory with $tiny kernels"
echo "pending at most 16 MiB."
