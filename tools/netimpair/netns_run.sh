#!/usr/bin/env bash
# Runs a command inside a network namespace of its own, made for this run
# and removed again whatever happens, for the impairment tools: lo, and
# the veth pair with 127.0.0.2/32 of sfu/netns.sh (with only a loopback
# device Chromium gathers no ICE candidate). Inside, impair.js may drop
# and cap the namespace's UDP and udp_relay.js may delay it; nothing of
# it reaches the machine's own namespace. Chromium gathers on 198.18.0.1,
# on the veth end where the default route points.
#   tools/netimpair/netns_run.sh PREFIX CMD [ARGS...]
# The namespace is PREFIX-PID; CVCHAT_IMPAIR_WORK names a work folder,
# removed with it. Exits 77 with a message where no namespace can be made
# (not root, no ip netns, no nft), else with the command's status.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
prefix=${1:?usage: netns_run.sh PREFIX CMD [ARGS...]}
shift
[[ $# -gt 0 ]] || { echo "netns_run.sh: no command" >&2; exit 2; }
source "$root/sfu/netns.sh"
IMPAIR_VIEWER_ADDRESS=198.18.0.1
if [[ $(id -u) -ne 0 ]] || ! sfu_netns_usable || ! command -v nft >/dev/null; then
  echo "SKIP: this machine cannot make a network namespace with nftables (needs root, 'ip netns' and nft)" >&2
  exit 77
fi
# A run killed outright (a test's timeout sends SIGKILL) leaves its
# namespace behind: those of this prefix whose run is gone go now.
while read -r name _; do
  if [[ $name == "$prefix"-* && ! -d /proc/${name##*-} ]]; then sfu_netns_remove "$name"; fi
done < <(ip netns list 2>/dev/null)
sfu_netns_run_folder "$prefix"
# Chromium, without a media permission, gathers only on the interface of
# the default route, and never a loopback address: the veth end gets an
# address of the benchmarking range too, and the default route. The route
# leads into the veth pair, whose other end is in this namespace as well:
# nothing leaves it.
ip -n "$ns" addr add "$IMPAIR_VIEWER_ADDRESS/32" dev "$SFU_ICE_DEVICE"
ip -n "$ns" route add default dev "$SFU_ICE_DEVICE" src "$IMPAIR_VIEWER_ADDRESS"
export CVCHAT_IMPAIR_WORK=$work
status=0
ip netns exec "$ns" "$@" || status=$?
exit $status
