#!/usr/bin/env bash
# Runs a command pinned to two CPUs while stress-ng keeps those same CPUs
# 40 % busy: how the suite is checked to hold on a small, shared machine.
# Usage: scripts/busy_cores.sh [--cpus 0,1] [--runs N] -- COMMAND [ARGS...]
#   e.g. scripts/busy_cores.sh --runs 3 -- ctest --preset native -L browser
# Prints each run's exit status and the count that passed; exits 1 unless
# all passed.
set -euo pipefail

cpus=0,1
runs=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --cpus) cpus=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "busy_cores.sh: unknown option '$1' (see the usage at the top)" >&2; exit 2 ;;
  esac
done
[[ $# -gt 0 ]] || { echo "busy_cores.sh: no command given after --" >&2; exit 2; }
command -v stress-ng >/dev/null || { echo "busy_cores.sh: stress-ng is missing (scripts/setup.sh)" >&2; exit 1; }
count=$(tr ',' '\n' <<<"$cpus" | wc -l)

stress-ng --cpu "$count" --cpu-load 40 --taskset "$cpus" --quiet &
stress_pid=$!
trap 'kill "$stress_pid" 2>/dev/null || true; wait "$stress_pid" 2>/dev/null || true' EXIT

passed=0
for run in $(seq "$runs"); do
  status=0
  taskset -c "$cpus" "$@" || status=$?
  echo "busy_cores.sh: run $run of $runs on CPUs $cpus (stress-ng --cpu $count --cpu-load 40 beside it): exit $status"
  if [[ $status -eq 0 ]]; then passed=$((passed + 1)); fi
done
echo "busy_cores.sh: $passed of $runs runs passed"
[[ $passed -eq $runs ]]
