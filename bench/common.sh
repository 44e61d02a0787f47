# What the benchmarks on large logs share, sourced by their run.sh after `set -euo pipefail`
# with their arguments "[MIB] [DIR]": it sets
#   mib     the log's size in MiB (default 1024)
#   dir     where the files go (default /dev/shm, else $TMPDIR or /tmp)
#   repo    the checkout; build the Release build directory (VORKEL_BENCH_BUILD, default
#           build-bench in the checkout); rounds (VORKEL_BENCH_ROUNDS, default 3)
# and gives the helpers below. `timed` needs $tool, the split tool, built by the caller.
mib=${1:-1024}
dir=${2:-}
if [ -z "$dir" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then dir=/dev/shm; else dir=${TMPDIR:-/tmp}; fi
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VORKEL_BENCH_BUILD:-$repo/build-bench}
rounds=${VORKEL_BENCH_ROUNDS:-3}

# Prints "<seconds> <peak resident KiB>" of one run of the command.
timed() { "$tool" run "$@" 2>/dev/null; }
# Reads a file twice, so that its pages are cached and marked as in use, as a log's are.
warm() { cat "$1" >/dev/null; cat "$1" >/dev/null; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b > a) ? b : a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib_of() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
