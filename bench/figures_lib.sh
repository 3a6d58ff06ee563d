# shellcheck shell=bash
# Sourced by the scripts that add a group of figures past cvchat_bench
# (run_sfu_figures.sh, run_netlab_figures.sh, run_impair_figures.sh and
# the others): their arguments, how they give up without failing the run,
# and the namespace that the impairment and congestion figures run in.
#   figures_start NAME "$@"   sets here, root, build and out (BUILD_DIR OUT)
#   netns_figures NS JS ARGS  runs bench/JS in a namespace of its own, into OUT
#   sfu_lab_up                test hosts with Janus A and B, down again on exit (sets work)
#   skip REASON               OUT says so ("ran": false), and the run goes on
# shellcheck disable=SC2034  # here, root and build are the caller's
figures_start() {
  figures_name=$1
  shift
  here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
  root=$(cd "$here/.." && pwd)
  build=${1:?build directory}
  out=${2:?output file}
}

skip() {
  echo "run_${figures_name}_figures: ${figures_name} figures skipped: $1" >&2
  printf '{"ran": false, "note": "%s"}\n' "$1" >"$out"
  exit 0
}

# Runs figures in a namespace of their own, with Chromium and the demo host:
#   netns_figures NAMESPACE SCRIPT.js [ARGS...]
# node SCRIPT.js --demo BIN --client-dir BUILD --out TMP ARGS inside
# tools/netimpair/netns_run.sh, then OUT is what it wrote, or why it could
# not run.
netns_figures() {
  local namespace=$1 script=$2
  shift 2
  command -v chromium >/dev/null || skip "chromium is not installed"
  figures_tmp=$(mktemp "${TMPDIR:-/tmp}/cvchat-$figures_name.XXXXXX")
  trap 'rm -f "$figures_tmp"' EXIT
  local status=0
  bash "$root/tools/netimpair/netns_run.sh" "$namespace" node "$here/$script" \
    --demo "$build/cvchat-demo" --client-dir "$build" --out "$figures_tmp" "$@" || status=$?
  if [[ $status -eq 77 ]]; then skip "this machine cannot make a network namespace (needs root, ip netns and nft)"; fi
  if [[ $status -ne 0 ]]; then skip "the $figures_name run failed (exit $status, see above)"; fi
  cp "$figures_tmp" "$out"
}

# Test hosts with Janus A and B on their own (tools/netlab/netlab.sh), taken
# down again on exit; sets work, a scratch directory removed with them.
#   sfu_lab_up
sfu_lab_up() {
  command -v janus >/dev/null || skip "janus is not installed (scripts/setup.sh demo)"
  # shellcheck source=tools/netlab/netlab.sh
  source "$root/tools/netlab/netlab.sh"
  if [[ $(id -u) -ne 0 ]] || ! netlab_usable; then
    skip "this machine cannot make a network namespace (needs root and ip netns)"
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/cvchat-$figures_name.XXXXXX")
  trap 'netlab_down; rm -rf "$work"' EXIT
  trap 'exit 130' INT TERM
  netlab_up "$$" "$work/lab"
  netlab_sfu_hosts
}
