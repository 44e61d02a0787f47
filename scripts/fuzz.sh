#!/usr/bin/env bash
# Fuzzes the device binary reader for a while: scripts/fuzz.sh [seconds] (default 60).
#
# Builds the fuzzer with clang in its own build folder, seeds a corpus with real objects of the
# system and the inputs kept in fuzz/regressions/, and runs it. Any input that makes the reader
# fail is written to fuzz/regressions/, where the FuzzRegressions test reads it from then on;
# the script then exits non-zero.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VORKEL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
regressions="$root/fuzz/regressions"

# libFuzzer and the sanitizer runtimes come with clang's runtime package.
"$root/scripts/setup.sh" clang libclang-rt-14-dev
if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  echo "fuzz.sh: clang is needed for libFuzzer" >&2
  exit 2
fi

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORKEL_BUILD_TESTS=OFF -DVORKEL_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" --target elf_fuzzer -j2

corpus="$(mktemp -d "${TMPDIR:-/tmp}/vorkel_elf_corpus.XXXXXX")"
trap 'rm -rf "$corpus"' EXIT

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
  -print_final_stats=1 -artifact_prefix="$regressions/" "$corpus" || status=$?
if ((status != 0)); then
  echo "fuzz.sh: the fuzzer found a fault (status $status); its input is in fuzz/regressions/" >&2
  exit 1
fi
echo "fuzz.sh: no finding in ${seconds}s"
