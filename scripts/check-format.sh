#!/usr/bin/env bash
# Fails when a source file of the project is not in the repository's .clang-format style.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" clang-format
cd "$root"
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror
echo "check-format: every source file is formatted"
