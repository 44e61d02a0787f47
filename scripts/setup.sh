#!/usr/bin/env bash
# Installs what building and testing the collector needs, when it is missing (Debian). Run by
# the README's two commands (scripts/demo.sh, scripts/test.sh) and by CI only: configuring and
# building install nothing.
# Usage: scripts/setup.sh [extra Debian packages...]
#        scripts/setup.sh --clang
#        scripts/setup.sh --browser
# With --clang it installs, instead, the newest clang that Debian packages together with its
# runtime (libFuzzer and the sanitizers, in libclang-rt-N-dev), and prints the C and the C++
# compiler's command on one line. VORKEL_CLANG_VERSION=N asks for clang-N. Messages go to
# standard error, so that standard output holds only that line.
# With --browser it installs Debian's chromium, in which the tests check the launcher's page,
# and prints the browser's path, the same way.
set -euo pipefail

# Read whole before they are looked at: a grep -q that stops reading early would make the
# writer fail under pipefail.
installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == *"install ok installed"* ]]
}

installable() {
  [[ "$(apt-cache policy "$1" 2>/dev/null)" =~ Candidate:\ [^\(] ]]
}

# Installs those of the packages that are not installed yet.
install_missing() {
  local missing=() p sudo=""
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "Installing: ${missing[*]}" >&2
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; return 1; }
    sudo=sudo
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y --no-install-recommends "${missing[@]}" >&2 ||
    { $sudo apt-get update >&2 && $sudo apt-get install -y --no-install-recommends "${missing[@]}" >&2; }
}

# The versions N of every libclang-rt-N-dev that is installed or in the package lists, newest
# first.
runtime_versions() {
  { dpkg-query -W -f='${Package}\n' 'libclang-rt-*-dev' 2>/dev/null || true
    apt-cache pkgnames libclang-rt- 2>/dev/null || true; } |
    sed -n 's/^libclang-rt-\([0-9][0-9]*\)-dev$/\1/p' | sort -rnu
}

# The newest N whose clang-N and libclang-rt-N-dev are both installed or installable.
newest_clang() {
  local n
  for n in $(runtime_versions); do
    if { installed "clang-$n" || installable "clang-$n"; } &&
      { installed "libclang-rt-$n-dev" || installable "libclang-rt-$n-dev"; }; then
      echo "$n"
      return 0
    fi
  done
  return 1
}

setup_clang() {
  local n="${VORKEL_CLANG_VERSION:-}"
  if [ -z "$n" ]; then
    # Package lists that were never fetched, or are old, may offer no runtime at all.
    n="$(newest_clang)" ||
      { [ "$(id -u)" -eq 0 ] && apt-get update >&2 && n="$(newest_clang)"; } || n=""
  fi
  if [ -n "$n" ]; then
    install_missing "clang-$n" "libclang-rt-$n-dev"
    echo "clang-$n clang++-$n"
    return 0
  fi
  # No versioned runtime package: the distribution's default clang with its default runtime,
  # or else whatever clang is on the path (one built by hand may bring its own runtime).
  if install_missing clang libclang-rt-dev || command -v clang++ >/dev/null; then
    echo "setup.sh: no libclang-rt-N-dev found; using the default clang" >&2
    echo "clang clang++"
    return 0
  fi
  echo "setup.sh: no clang with its runtime is installed or installable" >&2
  return 1
}

setup_browser() {
  install_missing chromium || { echo "setup.sh: chromium cannot be installed" >&2; return 1; }
  command -v chromium
}

if [ "${1:-}" = "--browser" ]; then
  setup_browser
  exit
fi
if [ "${1:-}" = "--clang" ]; then
  setup_clang
  exit
fi
install_missing cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libzstd-dev zstd libre2-dev pkgconf binutils file valgrind openmpi-bin python3 "$@"
