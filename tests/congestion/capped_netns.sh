# shellcheck shell=bash
# Sourced by the congestion test and the benchmark's congestion figures: a
# network namespace of their own (named with the PID) where the demo host
# and Chromium run and nftables caps the stream. Chromium gathers no
# candidate on a loopback device, so the namespace holds a veth pair with
# 127.0.0.2/32 on one end; nothing of it reaches outside the namespace.
#   capped_netns_usable      true when this machine lets us make one
#   capped_netns_up PREFIX   makes PREFIX-PID (sets ns), removed on exit
capped_netns_usable() {
  [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null 2>&1 && command -v nft >/dev/null 2>&1 || return 1
  local probe="cvchat-cc-probe-$$"
  ip netns add "$probe" 2>/dev/null || return 1
  ip netns delete "$probe" 2>/dev/null || true
}

# Only what runs inside our own namespace is ended: every process in it
# was started by this run.
capped_netns_down() {
  local pids=()
  ip netns list 2>/dev/null | grep -qw -- "$ns" || return 0
  mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null || true)
  if [[ ${#pids[@]} -gt 0 ]]; then kill -KILL "${pids[@]}" 2>/dev/null || true; fi
  ip netns delete "$ns" 2>/dev/null || true
}

capped_netns_up() {
  ns="$1-$$"
  trap capped_netns_down EXIT
  trap 'exit 130' INT TERM
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" link add cvcc0 type veth peer name cvcc1
  ip -n "$ns" addr add 127.0.0.2/32 dev cvcc0
  ip -n "$ns" link set cvcc0 up
  ip -n "$ns" link set cvcc1 up
}
