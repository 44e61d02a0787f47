#!/usr/bin/env bash
# Runs every benchmark and prints its figures and ratios: the device binary reader against
# readelf, the launch path against a bare forwarder, the log split against cp and csplit.
# Usage: scripts/bench.sh [split size in MiB, default 1024]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for area in elf registry; do
  echo "=== $area"
  bash "$root/bench/$area/run.sh"
  echo
done
echo "=== collection"
bash "$root/bench/collection/run.sh" "${1:-1024}"
