#!/usr/bin/env bash
# Fuzzes the device binary reader for a while: scripts/fuzz.sh [seconds] (default 60).
#
# Builds the fuzzer with the clang that VORKEL_FUZZ_COMPILERS names ("C-compiler C++-compiler",
# as `scripts/setup.sh --clang` prints them after installing the newest clang that comes with
# its runtime; default "clang clang++"; nothing is installed here) in its own build folder
# (VORKEL_FUZZ_BUILD_DIR, default build-fuzz), seeds a corpus with real objects of the system
# and the inputs kept in fuzz/regressions/, and runs it. The fuzzer's findings are written outside the checkout, to a
# folder of their own under $TMPDIR (or VORKEL_FUZZ_FINDINGS); when there is one, the script says
# where it is and how to keep it as a regression input, and exits non-zero.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VORKEL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
regressions="$root/fuzz/regressions"

read -r cc cxx <<<"${VORKEL_FUZZ_COMPILERS:-clang clang++}"
if ! command -v "$cc" >/dev/null || ! command -v "$cxx" >/dev/null; then
  echo "fuzz.sh: $cc and $cxx are needed for libFuzzer (scripts/setup.sh --clang installs them)" >&2
  exit 2
fi
cxx_path="$(command -v "$cxx")"
echo "fuzz.sh: building with $cxx_path"

# A build folder configured with another compiler is configured anew.
if [[ -f "$build/CMakeCache.txt" ]] &&
  ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx_path" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER="$(command -v "$cc")" \
  -DCMAKE_CXX_COMPILER="$cxx_path" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORKEL_BUILD_TESTS=OFF \
  -DVORKEL_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" --target elf_fuzzer -j2

corpus="$(mktemp -d "${TMPDIR:-/tmp}/vorkel_elf_corpus.XXXXXX")"
if [[ -n "${VORKEL_FUZZ_FINDINGS:-}" ]]; then
  findings="$VORKEL_FUZZ_FINDINGS"
  mkdir -p "$findings"
else
  findings="$(mktemp -d "${TMPDIR:-/tmp}/vorkel_elf_findings.XXXXXX")"
fi
# The corpus goes; the findings stay, unless the folder is one of this run's and empty.
cleanup() {
  rm -rf "$corpus"
  if [[ -z "${VORKEL_FUZZ_FINDINGS:-}" ]]; then
    rmdir "$findings" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Seeds: small object files of the system, spread over all that are found, plus every kept
# finding. libFuzzer grows the corpus from there.
mapfile -t objects < <(find -L /usr/lib /usr/lib64 /lib /lib64 /usr/local/lib -name '*.o' \
  -type f -size -64k 2>/dev/null | sort -u)
if ((${#objects[@]} > 0)); then
  step=$(((${#objects[@]} + 199) / 200))
  for ((i = 0; i < ${#objects[@]}; i += step)); do
    cp "${objects[i]}" "$corpus/seed_$i.o"
  done
fi
find "$regressions" -maxdepth 1 -type f ! -name README.md -exec cp {} "$corpus/" \;
echo "fuzz.sh: $(find "$corpus" -type f | wc -l) seed inputs, ${seconds}s"

status=0
"$build/fuzz/elf_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" || status=$?
if ((status != 0)); then
  echo "fuzz.sh: the fuzzer found a fault (status $status); what it found is in $findings:" >&2
  find "$findings" -maxdepth 1 -type f -printf '  %p\n' >&2
  cat >&2 <<EOF
Run the fuzzer on one input alone to see the fault again:
  $build/fuzz/elf_fuzzer FILE
Keep an input as a regression input, so that the FuzzRegressions test reads it from then on:
  cp FILE $regressions/
and say in $regressions/README.md what it caught.
EOF
  exit 1
fi
echo "fuzz.sh: no finding in ${seconds}s"
