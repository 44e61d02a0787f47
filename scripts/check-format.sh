#!/usr/bin/env bash
# Fails when a source file of the project is not in the repository's .clang-format style.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is not installed (scripts/setup.sh clang-format installs it)" >&2
  exit 2
fi
cd "$root"
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror
echo "check-format: every source file is formatted"
