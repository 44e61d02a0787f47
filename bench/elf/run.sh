#!/usr/bin/env bash
# Builds the reader's benchmark in Release, runs it, and prints the figures and how many times
# faster ProcessObject and ReadKernelNames each read the system's largest object file than
# `readelf -s` lists it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VORKEL_BENCH_BUILD:-$root/build-bench}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORKEL_BUILD_TESTS=OFF \
  -DVORKEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target elf_bench -j2

results="$(mktemp "${TMPDIR:-/tmp}/vorkel_elf_bench.XXXXXX")"
trap 'rm -f "$results"' EXIT
"$build/bench/elf/elf_bench" --benchmark_out="$results" --benchmark_out_format=csv "$@"

# Real time in nanoseconds of each benchmark, from the CSV rows after the header.
awk -F, '
  function ns(value, unit) {
    return value * (unit == "s" ? 1e9 : unit == "ms" ? 1e6 : unit == "us" ? 1e3 : 1)
  }
  /^name,/ { header = 1; next }
  header && $1 ~ /ProcessObject/ { reader = ns($3, $5) }
  header && $1 ~ /ReadKernelNames/ { names = ns($3, $5) }
  header && $1 ~ /readelf_s/ { readelf = ns($3, $5) }
  END {
    if (reader == 0 || names == 0 || readelf == 0) { print "no figures to compare"; exit 1 }
    printf "ProcessObject: %.0f ns, ReadKernelNames: %.0f ns, readelf -s: %.0f ns per reading\n",
      reader, names, readelf
    printf "ratio readelf -s / ProcessObject: %.1f\n", readelf / reader
    printf "ratio readelf -s / ReadKernelNames: %.1f\n", readelf / names
  }' "$results"
