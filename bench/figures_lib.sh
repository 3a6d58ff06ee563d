# shellcheck shell=bash
# Sourced by the scripts that add a group of figures past cvchat_bench
# (run_sfu_figures.sh, run_netlab_figures.sh): their arguments and how
# they give up without failing the run.
#   figures_start NAME "$@"   sets here, root, build and out (BUILD_DIR OUT)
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
