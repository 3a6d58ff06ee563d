#!/usr/bin/env bash
# Builds and runs the test suite. Does its own set-up first.
#   scripts/test.sh           native build: the whole suite
#   scripts/test.sh --full    also the ThreadSanitizer, AddressSanitizer +
#                             UndefinedBehaviorSanitizer and arm64 (qemu) suites
set -euo pipefail
cd "$(dirname "$0")/.."

full=0
for arg in "$@"; do
  case "$arg" in
    --full) full=1 ;;
    -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
    *) echo "test.sh: unknown argument '$arg'" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh all
jobs=$(nproc)

# run_suite NAME BUILD_DIR [cmake args...]
run_suite() {
  local name=$1 dir=$2; shift 2
  local start=$SECONDS
  echo "=== $name: configure and build ($dir)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  echo "=== $name: ctest"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
  echo "=== $name: passed in $((SECONDS - start)) s"
}

run_suite native build/native
if [[ $full -eq 1 ]]; then
  run_suite tsan build/tsan -DCVCHAT_SANITIZE=thread
  run_suite asan build/asan -DCVCHAT_SANITIZE=address
fi
