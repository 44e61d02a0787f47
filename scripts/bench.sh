#!/usr/bin/env bash
# Runs every benchmark and prints its figures and ratios: the device binary reader against
# readelf, the launch path against a bare forwarder, the log split against cp and csplit (and
# against cp + emptying on tmpfs and on a disk, with 100,000 kernels pending), the selection
# and compression of a collection against cp and the zstd command, the launch of a runtime
# opened with dlopen, and everyday runs (3,000 small launches compressed against
# uncompressed, and the page of 100,000 launches).
# Usage: scripts/bench.sh [log size in MiB, default 1024]
# Installs nothing: scripts/setup.sh installs what the benchmarks need (Google Benchmark, zstd).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for area in elf registry; do
  echo "=== $area"
  bash "$root/bench/$area/run.sh"
  echo
done
echo "=== collection"
bash "$root/bench/collection/run.sh" "${1:-1024}"
echo
echo "=== collection: the split against cp on tmpfs and on a disk"
bash "$root/bench/collection/copy.sh" "${1:-1024}"
echo
echo "=== compression"
bash "$root/bench/compression/run.sh" "${1:-1024}"
echo
echo "=== dlopen"
bash "$root/bench/dlopen/run.sh"
echo
echo "=== everyday"
bash "$root/bench/everyday/run.sh"
