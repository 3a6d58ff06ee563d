#!/usr/bin/env bash
# Runs a command inside a network namespace of its own, made for this run
# and removed again whatever happens, for the impairment tools. Inside,
# impair.js may drop and cap the namespace's UDP and udp_relay.js may
# delay it; nothing of it reaches the machine's own namespace.
#   tools/netimpair/netns_run.sh PREFIX CMD [ARGS...]
# The namespace is PREFIX-PID; CVCHAT_IMPAIR_WORK names a work folder,
# removed with it. Exits 77 with a message where no namespace can be made
# (not root, no ip netns, no nft), else with the command's status.
#
# The namespace holds lo and a veth pair whose one end carries
# 127.0.0.2/32 and 198.18.0.1/32 with the default route: Chromium, without
# a media permission, gathers only on the default route's interface, and
# never a loopback address, so with lo alone it gathers no candidate. The
# route leads into the veth pair, whose other end is in this namespace
# too: nothing leaves it.
set -euo pipefail
prefix=${1:?usage: netns_run.sh PREFIX CMD [ARGS...]}
shift
[[ $# -gt 0 ]] || { echo "netns_run.sh: no command" >&2; exit 2; }
DEVICE=cvimp0
PEER=cvimp1
VIEWER_ADDRESS=198.18.0.1

usable() {
  [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null && command -v nft >/dev/null || return 1
  local probe="cvimp-probe-$$"
  ip netns add "$probe" 2>/dev/null || return 1
  ip netns delete "$probe" 2>/dev/null || true
}

# Only what runs inside our own namespace is ended here: every process in
# it was started by a run of this script.
remove() {
  local ns=$1 pids=()
  ip netns list 2>/dev/null | grep -qw -- "$ns" || return 0
  mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null || true)
  if [[ ${#pids[@]} -gt 0 ]]; then
    kill -TERM "${pids[@]}" 2>/dev/null || true
    for _ in $(seq 50); do
      mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null || true)
      [[ ${#pids[@]} -eq 0 ]] && break
      sleep 0.1
    done
    if [[ ${#pids[@]} -gt 0 ]]; then kill -KILL "${pids[@]}" 2>/dev/null || true; fi
  fi
  ip netns delete "$ns" 2>/dev/null || true
}

if ! usable; then
  echo "SKIP: this machine cannot make a network namespace with nftables (needs root, 'ip netns' and nft)" >&2
  exit 77
fi
# A run killed outright (a test's timeout sends SIGKILL) leaves its
# namespace behind: those of this prefix whose run is gone go now.
while read -r name _; do
  if [[ $name == "$prefix"-* && ! -d /proc/${name##*-} ]]; then remove "$name"; fi
done < <(ip netns list 2>/dev/null)

ns="$prefix-$$"
work=$(mktemp -d "${TMPDIR:-/tmp}/$prefix.XXXXXX")
# shellcheck disable=SC2064  # the names are fixed now, on purpose
trap "remove '$ns'; rm -rf '$work'" EXIT
trap 'exit 130' INT TERM
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add "$DEVICE" type veth peer name "$PEER"
ip -n "$ns" addr add 127.0.0.2/32 dev "$DEVICE"
ip -n "$ns" addr add "$VIEWER_ADDRESS/32" dev "$DEVICE"
ip -n "$ns" link set "$DEVICE" up
ip -n "$ns" link set "$PEER" up
ip -n "$ns" route add default dev "$DEVICE" src "$VIEWER_ADDRESS"

export CVCHAT_IMPAIR_WORK=$work
status=0
ip netns exec "$ns" "$@" || status=$?
exit $status
