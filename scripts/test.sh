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

# Totals over every stage, for the one summary line at the end. A stage
# that does not build, or whose ctest ends without its own summary (a
# hang killed by the timeout), counts as one failure.
total_passed=0
total_failed=0
stage_lines=()

# run_suite NAME BUILD_DIR [cmake args...] [-- ctest args...]
# ctest runs under timeout -k: a hung qemu ignores SIGTERM. A failing stage
# does not stop the later ones, so that the summary covers them all.
run_suite() {
  local name=$1 dir=$2; shift 2
  local cmake_args=() ctest_args=()
  while [[ $# -gt 0 && $1 != -- ]]; do cmake_args+=("$1"); shift; done
  [[ $# -gt 0 ]] && shift
  ctest_args=("$@")
  local start=$SECONDS status=0 passed=0 failed=0
  local log
  log=$(mktemp)
  echo "=== $name: configure and build ($dir)"
  if cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" >/dev/null &&
     cmake --build "$dir" -j"$jobs" >/dev/null; then
    echo "=== $name: ctest"
    timeout -k 30 2400 ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 \
      "${ctest_args[@]}" 2>&1 | tee "$log" || status=1
    # "97% tests passed, 3 tests failed out of 95"
    local summary
    summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
    if [[ -n $summary ]]; then
      failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
      passed=$(( $(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary") - failed ))
      [[ $failed -gt 0 ]] && status=1
    else
      status=1
      failed=1
      echo "=== $name: ctest ended without a summary"
    fi
  else
    status=1
    failed=1
    echo "=== $name: configure or build failed"
  fi
  rm -f "$log"
  # ctest failed although it counted no failing test: still a failure.
  [[ $status -ne 0 && $failed -eq 0 ]] && failed=1
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  local verdict=passed
  [[ $status -ne 0 ]] && verdict=failed
  echo "=== $name: $verdict in $((SECONDS - start)) s ($passed passed, $failed failed)"
  stage_lines+=("$name $verdict in $((SECONDS - start)) s")
  return 0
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

echo "=== stages: $(IFS=';'; echo "${stage_lines[*]}" | sed 's/;/; /g')"
echo "$total_passed passed, $total_failed failed"
[[ $total_failed -eq 0 ]]
