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

# run_suite NAME BUILD_DIR [cmake args...] [-- ctest args...]
# ctest runs under timeout -k: a hung qemu ignores SIGTERM.
run_suite() {
  local name=$1 dir=$2; shift 2
  local cmake_args=() ctest_args=()
  while [[ $# -gt 0 && $1 != -- ]]; do cmake_args+=("$1"); shift; done
  [[ $# -gt 0 ]] && shift
  ctest_args=("$@")
  local start=$SECONDS
  echo "=== $name: configure and build ($dir)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  echo "=== $name: ctest"
  timeout -k 30 2400 ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 \
    "${ctest_args[@]}"
  echo "=== $name: passed in $((SECONDS - start)) s"
}

run_suite native build/native
if [[ $full -eq 1 ]]; then
  # The browser test drives the demo host through GLib, GStreamer and
  # libsoup, which are not built with the sanitizers: TSan cannot see
  # GLib's futex locks and LSan reports GLib's one-time allocations. The
  # plugin's threading is covered by the rest of the suite.
  run_suite tsan build/tsan -DCVCHAT_SANITIZE=thread -- --label-exclude browser
  run_suite asan build/asan -DCVCHAT_SANITIZE=address -- --label-exclude browser
  # The browser test needs an x86-64 Chromium, so it stays native only.
  run_suite arm64 build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
    -- --label-exclude browser
fi
