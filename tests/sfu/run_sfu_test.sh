#!/usr/bin/env bash
# CTest entry of the SFU tests: makes test hosts (tools/netlab; skipped,
# exit 77, where the machine cannot), Janus A and B on hosts of their own,
# runs the tests on lan and removes them all again, whatever happens.
#   run_sfu_test.sh DEMO_BINARY LIB_DIR TEST_FILE...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
demo=${1:?demo binary}
lib_dir=${2:?library directory}
shift 2
command -v chromium >/dev/null || { echo "chromium is not on PATH (scripts/setup.sh demo)" >&2; exit 1; }
command -v janus >/dev/null || { echo "janus is not on PATH (scripts/setup.sh demo)" >&2; exit 1; }
# shellcheck source=tools/netlab/netlab.sh
source "$root/tools/netlab/netlab.sh"
if [[ $(id -u) -ne 0 ]] || ! netlab_usable; then
  echo "SKIP: this machine cannot make a network namespace (needs root and 'ip netns');" \
       "the SFU tests run Janus, the demo host and Chromium inside one" >&2
  exit 77
fi
deps="$lib_dir/browser-test"
bash "$root/tools/browser/install_deps.sh" "$deps"
work=$(mktemp -d "${TMPDIR:-/tmp}/cvchat-sfu-test.XXXXXX")
trap 'netlab_down; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
netlab_up "$$" "$work/lab"
netlab_sfu_hosts
export NODE_PATH="$deps/node_modules" CVCHAT_DEMO=$demo CVCHAT_LIB_DIR=$lib_dir CVCHAT_SFU_WORK=$work
status=0
netlab_exec lan node --test --test-concurrency=1 --test-reporter=spec "$@" || status=$?
exit $status
