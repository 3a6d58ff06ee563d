#!/usr/bin/env bash
# Builds and runs the test suite. Does its own set-up first.
#   scripts/test.sh           lint, then the native build: the whole suite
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
# CVCHAT_JOBS caps build and test parallelism on a shared machine.
jobs=${CVCHAT_JOBS:-$(nproc)}

# Totals over every stage, for the one summary line at the end. A stage
# that does not build, or whose ctest ends without its own summary (a
# hang killed by the timeout), counts as one failure.
total_passed=0
total_failed=0
stage_lines=()

# run_suite PRESET: configure, build and test with the presets of that name
# in CMakePresets.json (which name the build folder, build/PRESET, and what
# each stage leaves out). ctest runs under timeout -k: a hung qemu ignores
# SIGTERM. A failing stage does not stop the later ones, so that the
# summary covers them all.
run_suite() {
  local name=$1
  local start=$SECONDS status=0 passed=0 failed=0
  local log
  log=$(mktemp)
  echo "=== $name: configure and build (build/$name)"
  if cmake --preset "$name" >/dev/null && cmake --build --preset "$name" -j"$jobs" >/dev/null; then
    echo "=== $name: ctest"
    timeout -k 30 2400 ctest --preset "$name" -j"$jobs" 2>&1 | tee "$log" || status=1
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

# The lint step: shellcheck and clang-format over the tree (scripts/lint.sh),
# one check in the summary. Seconds, so it runs first.
run_lint() {
  local start=$SECONDS verdict=passed
  echo "=== lint"
  if bash scripts/lint.sh; then
    total_passed=$((total_passed + 1))
  else
    verdict=failed
    total_failed=$((total_failed + 1))
  fi
  echo "=== lint: $verdict in $((SECONDS - start)) s"
  stage_lines+=("lint $verdict in $((SECONDS - start)) s")
}

run_lint
run_suite native
if [[ $full -eq 1 ]]; then
  # The browser tests stay native only (the test presets say why).
  run_suite tsan
  run_suite asan
  run_suite arm64
fi

printf -v stages '%s; ' "${stage_lines[@]}"
echo "=== stages: ${stages%; }"
echo "$total_passed passed, $total_failed failed"
[[ $total_failed -eq 0 ]]
