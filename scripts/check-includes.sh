#!/usr/bin/env bash
# Lists the include edges between the project's folders and fails on any edge the layering
# does not allow: a folder including one above it, or a folder the table below does not know.
# An edge is read from each `#include "folder/..."` line (and `#include <folder/...>` when the
# folder is one of the project's) of every C and C++ source the repository holds or would add.
# Usage: scripts/check-includes.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# Who may include whom, bottom to top: each folder and the folders it may include, its own
# apart. The library's folders come first; the launcher's two rooms after them; last the
# programs around the library, which may include any library folder and which no library
# folder includes. Of those, only the stand-in's headers (how it is steered, how it writes its
# traces) are read by others: by the programs that run on it.
declare -A allowed=(
  [base]=""
  [contract]=""
  [device]=""
  [utils]="base contract device"
  [elf]="base utils"
  [sections]="base contract utils"
  [collector]="base contract device utils elf sections"
  [runtime]="base contract device utils elf sections collector"
  [report]="base contract utils"
  [launcher]="report base contract utils"
  [standin]="base contract device utils elf sections collector runtime report launcher"
  [demo]="base contract device utils elf sections collector runtime report launcher standin"
  [bench]="base contract device utils elf sections collector runtime report launcher standin"
  [fuzz]="base contract device utils elf sections collector runtime report launcher"
  [tests]="base contract device utils elf sections collector runtime report launcher standin"
)

may_include() { # from to
  [[ " ${allowed[$1]} " == *" $2 "* ]]
}

declare -A edges=()
failures=0
include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]*)[>"]'
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  [[ "$text" =~ $include_line ]] || continue
  bracket=${BASH_REMATCH[1]}
  target=${BASH_REMATCH[2]}
  # A path without a folder is the including file's own folder.
  [[ "$target" == */* ]] || continue
  to=${target%%/*}
  # A system header in angle brackets (<sys/stat.h>, <nlohmann/json.hpp>) is no edge.
  [[ "$bracket" == "<" && -z "${allowed[$to]+known}" ]] && continue
  from=""
  [[ "$file" == */* ]] && from=${file%%/*}
  [[ "$from" == "$to" ]] && continue
  edge="$from -> $to"
  edges[$edge]=$((${edges[$edge]:-0} + 1))
  if [[ -z "$from" || -z "${allowed[$from]+known}" ]]; then
    echo "$file:$line: ${from:-the top of the tree} is no folder of the layering; it includes $target" >&2
    failures=$((failures + 1))
  elif [[ -z "${allowed[$to]+known}" ]]; then
    echo "$file:$line: $to is no folder of the layering ($target)" >&2
    failures=$((failures + 1))
  elif ! may_include "$from" "$to"; then
    echo "$file:$line: $from may not include $to ($target); $from may include: ${allowed[$from]:-no other folder}" >&2
    failures=$((failures + 1))
  fi
done < <(git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
  sort -zu | xargs -0 -r grep -nHE '^[[:space:]]*#[[:space:]]*include' || true)

echo "check-includes: include edges between folders (number of include lines):"
for edge in "${!edges[@]}"; do
  printf '  %-24s %5d\n' "$edge" "${edges[$edge]}"
done | sort
if ((failures > 0)); then
  echo "check-includes: $failures include lines break the layering" >&2
  exit 1
fi
echo "check-includes: every edge follows the layering"
