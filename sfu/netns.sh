# shellcheck shell=bash
# Sourced by the scripts that run the SFU inside a network namespace of
# their own. Janus gathers no ICE candidate on a loopback device, so the
# namespace holds a veth pair with 127.0.0.2/32 on one end: Janus gathers
# there (ice_enforce_list), the publisher's ICE address sits there too,
# and nothing of it reaches outside the namespace.
#   sfu_netns_create NAME    creates NAME (lo up, veth pair, 127.0.0.2/32)
#   sfu_netns_remove NAME    ends what still runs in it, removes it
#   sfu_netns_usable         true when this machine lets us make one
#   sfu_netns_run_folder P   a namespace P-PID and a work folder, both
#                            removed on exit; sets ns and work
SFU_ICE_DEVICE=cvsfu0
SFU_ICE_ADDRESS=127.0.0.2

# shellcheck source=tools/netlab/netlab.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tools/netlab/netlab.sh"
sfu_netns_usable() { netlab_usable; }

sfu_netns_create() {
  local ns=$1
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" link add "$SFU_ICE_DEVICE" type veth peer name cvsfu1
  ip -n "$ns" addr add "$SFU_ICE_ADDRESS/32" dev "$SFU_ICE_DEVICE"
  ip -n "$ns" link set "$SFU_ICE_DEVICE" up
  ip -n "$ns" link set cvsfu1 up
}

# For a script whose namespace and work folder are all it must clean up:
# makes both (the namespace named PREFIX-PID), removes both on exit (an
# EXIT trap; INT and TERM end the script with 130), and sets ns and work.
sfu_netns_run_folder() {
  ns="$1-$$"
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  # shellcheck disable=SC2064  # the names are fixed now, on purpose
  trap "sfu_netns_remove '$ns'; rm -rf '$work'" EXIT
  trap 'exit 130' INT TERM
  sfu_netns_create "$ns"
}

# Only what runs inside our own namespace is ended here: every process in
# it was started by this run.
sfu_netns_remove() {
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
