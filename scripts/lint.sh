#!/usr/bin/env bash
# Lint: shellcheck on every shell script, clang-format (the tree's
# .clang-format) on every C and C++ file. Prints each finding and exits
# non-zero on any. Needs shellcheck and clang-format (scripts/setup.sh).
#   scripts/lint.sh          the whole tree, as git tracks it
#   scripts/lint.sh FILE...  only these files
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in shellcheck clang-format; do
  command -v "$tool" >/dev/null || { echo "lint.sh: $tool is missing (scripts/setup.sh)" >&2; exit 2; }
done

if [[ $# -gt 0 ]]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files)
fi

shell=()
native=()
for f in "${files[@]}"; do
  [[ -f $f ]] || continue
  case "${f##*/}" in
    *.sh) shell+=("$f") ;;
    *.c | *.cpp | *.h | *.cpp.in) native+=("$f") ;;
    *.*) ;;
    *) if head -n1 "$f" | grep -qE '^#!.*\b(ba)?sh\b'; then shell+=("$f"); fi ;;
  esac
done

status=0
if [[ ${#shell[@]} -gt 0 ]]; then
  # -x follows the scripts that are sourced.
  shellcheck -x -f gcc "${shell[@]}" || status=1
fi
if [[ ${#native[@]} -gt 0 ]]; then
  # One line a finding: the file, line and column clang-format would change.
  findings=$(printf '%s\0' "${native[@]}" |
    xargs -0 -n 16 -P "$(nproc)" clang-format --dry-run -Werror --style=file 2>&1 |
    grep -E ': (error|warning): ' || true)
  if [[ -n $findings ]]; then
    echo "$findings"
    status=1
  fi
fi
echo "lint: ${#shell[@]} shell scripts, ${#native[@]} C/C++ files: $([[ $status -eq 0 ]] && echo clean || echo findings)"
exit "$status"
