#!/usr/bin/env bash
# CTest entry of the netlab test: makes the test hosts (tools/netlab),
# then runs the test on the lan host, which starts the sender and the
# other viewers on theirs. Exits 77 where namespaces cannot be made.
#   run_netlab_test.sh DEMO_BINARY LIB_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
demo=${1:?demo binary}
lib_dir=${2:?library directory}
# shellcheck source=tools/netlab/netlab.sh
source "$root/tools/netlab/netlab.sh"
if ! netlab_usable; then
  echo "netlab: skipped, network namespaces cannot be made here (needs root and ip netns)"
  exit 77
fi
for tool in chromium firefox-esr turnserver nft vde_switch wirefilter node; do
  command -v "$tool" >/dev/null || { echo "netlab: $tool is missing (scripts/setup.sh demo)" >&2; exit 1; }
done
deps="$lib_dir/browser-test"
bash "$root/tools/browser/install_deps.sh" "$deps"

work=$(mktemp -d "${TMPDIR:-/tmp}/netlab.XXXXXX")
trap 'netlab_down; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
netlab_up "$$" "$work"

export NODE_PATH="$deps/node_modules" CVCHAT_DEMO=$demo CVCHAT_LIB_DIR=$lib_dir NETLAB_ID NETLAB_WORK \
  NETLAB_NET NETLAB_SENDER NETLAB_TURN NETLAB_TURN_PORT NETLAB_TOOL="$root/tools/netlab/netlab.sh"
NETLAB_TURN_USER=$(netlab_turn_user) NETLAB_TURN_PASSWORD=$(netlab_turn_password)
export NETLAB_TURN_USER NETLAB_TURN_PASSWORD
status=0
netlab_exec lan node --test --test-reporter=spec "$here/netlab_test.js" || status=$?
if [[ $status -ne 0 ]]; then
  echo "--- coturn's log" && tail -20 "$work/turn.log"
  [[ -f $work/demo.log ]] && echo "--- the sender's log" && tail -40 "$work/demo.log"
fi
exit "$status"
