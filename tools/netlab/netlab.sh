# shellcheck shell=bash
# Test hosts out of network namespaces, for watching the stream from
# "another machine" without leaving this one. Sourced; every name carries
# the lab's id (the caller's PID), so parallel runs do not collide, and
# netlab_down removes all of it.
#
#   net (bridge nlbr0) ── sender 198.18.0.10
#                       ├ lan    198.18.0.20
#                       ├ turn   198.18.0.30   coturn, a user made per run
#                       └ router 198.18.0.40 ── home 198.19.0.0/24 ── nat 198.19.0.20
#
# The router masquerades home behind 198.18.0.40 and lets UDP out of home
# only to turn: the nat host reaches the sender's media only through the
# relay (its signalling, TCP, goes straight). No host has a route beyond
# these two nets, and the bridge lives in a namespace of its own: nothing
# reaches this machine's other interfaces.
#
#   netlab_usable                 true when namespaces can be made here
#   netlab_up ID WORK             makes the lab (WORK: a folder for logs)
#   netlab_add_host HOST ADDRESS  one more host on the bridge (198.18.0.x)
#   netlab_down                   ends what runs in it, removes it all
#   netlab_exec HOST CMD...       runs CMD on HOST
#   netlab_ns HOST                HOST's namespace name
#   netlab_delay HOST MS JITTER   MS ± JITTER ms each way on HOST's link
#   netlab_turn_user/_password    the coturn user of this run
#   netlab_sfu_hosts              adds janusa and janusb, and sets the
#                                 environment of janus/sfu_stack.js for them
NETLAB_SENDER=198.18.0.10
NETLAB_LAN=198.18.0.20
NETLAB_TURN=198.18.0.30
NETLAB_ROUTER=198.18.0.40
NETLAB_ROUTER_HOME=198.19.0.1
NETLAB_NAT=198.19.0.20
NETLAB_TURN_PORT=3478
NETLAB_JANUS_A=198.18.0.50
NETLAB_JANUS_B=198.18.0.60
NETLAB_HOSTS=(sender lan turn router nat)

netlab_usable() {
  command -v ip >/dev/null 2>&1 || return 1
  local probe="nlprobe-$$"
  ip netns add "$probe" 2>/dev/null || return 1
  ip netns delete "$probe" 2>/dev/null || true
  return 0
}

netlab_ns() { echo "nl$1-$NETLAB_ID"; }

netlab_exec() {
  local host=$1
  shift
  ip netns exec "$(netlab_ns "$host")" "$@"
}

# The bridge's end of HOST's DEVICE (names stay under 16 characters).
netlab_peer() { echo "v${1:0:8}${2: -1}"; }

# A host on a net: a veth pair, ADDRESS on the host's end (eth0 unless
# DEVICE is given), the other end on BRIDGE in NETNS.
netlab_attach() {
  local host=$1 address=$2 netns=$3 bridge=$4 device=${5:-eth0}
  local ns peer
  ns=$(netlab_ns "$host")
  peer=$(netlab_peer "$host" "$device")
  ip -n "$netns" link add "$peer" type veth peer name "$device" netns "$ns"
  ip -n "$netns" link set "$peer" master "$bridge" up
  ip -n "$ns" addr add "$address/24" dev "$device"
  ip -n "$ns" link set "$device" up
}

netlab_bridge() {
  local netns=$1 bridge=$2
  ip -n "$netns" link add "$bridge" type bridge
  ip -n "$netns" link set "$bridge" up
}

netlab_up() {
  NETLAB_ID=$1
  NETLAB_WORK=$2
  NETLAB_NET="nlnet-$NETLAB_ID"
  NETLAB_HOME="nlhome-$NETLAB_ID"
  NETLAB_UP=1
  mkdir -p "$NETLAB_WORK"
  local h
  for h in "$NETLAB_NET" "$NETLAB_HOME"; do
    ip netns add "$h"
    ip -n "$h" link set lo up
  done
  for h in "${NETLAB_HOSTS[@]}"; do
    ip netns add "$(netlab_ns "$h")"
    ip -n "$(netlab_ns "$h")" link set lo up
  done
  netlab_bridge "$NETLAB_NET" nlbr0
  netlab_bridge "$NETLAB_HOME" nlbr1
  netlab_attach sender "$NETLAB_SENDER" "$NETLAB_NET" nlbr0
  netlab_attach lan "$NETLAB_LAN" "$NETLAB_NET" nlbr0
  netlab_attach turn "$NETLAB_TURN" "$NETLAB_NET" nlbr0
  netlab_attach router "$NETLAB_ROUTER" "$NETLAB_NET" nlbr0 eth0
  netlab_attach router "$NETLAB_ROUTER_HOME" "$NETLAB_HOME" nlbr1 eth1
  netlab_attach nat "$NETLAB_NAT" "$NETLAB_HOME" nlbr1
  ip -n "$(netlab_ns nat)" route add default via "$NETLAB_ROUTER_HOME"
  netlab_exec router sysctl -qw net.ipv4.ip_forward=1
  netlab_exec router nft -f - <<EOF
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat;
    oifname "eth0" ip saddr 198.19.0.0/24 masquerade
  }
}
table ip filter {
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "eth1" oifname "eth0" meta l4proto tcp accept
    iifname "eth1" oifname "eth0" ip daddr $NETLAB_TURN udp dport $NETLAB_TURN_PORT accept
    iifname "eth1" oifname "eth0" meta l4proto icmp accept
  }
}
EOF
  netlab_turn_start
}

netlab_add_host() {
  local host=$1 address=$2
  NETLAB_HOSTS+=("$host")
  ip netns add "$(netlab_ns "$host")"
  ip -n "$(netlab_ns "$host")" link set lo up
  netlab_attach "$host" "$address" "$NETLAB_NET" nlbr0
}

netlab_turn_user() { echo "cvchat$NETLAB_ID"; }
netlab_turn_password() {
  [[ -f $NETLAB_WORK/turn-password ]] || od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$NETLAB_WORK/turn-password"
  cat "$NETLAB_WORK/turn-password"
}

# Debian's coturn, no config file, long-term credentials with this run's
# user, UDP on the bridge only; relayed ports from a small range.
netlab_turn_start() {
  netlab_exec turn setsid -f turnserver -n --listening-ip="$NETLAB_TURN" --relay-ip="$NETLAB_TURN" \
    --listening-port="$NETLAB_TURN_PORT" --min-port=49152 --max-port=49408 --lt-cred-mech --realm=cvchat \
    --user="$(netlab_turn_user):$(netlab_turn_password)" --no-tls --no-dtls --no-tcp-relay --no-cli \
    --no-multicast-peers --fingerprint --simple-log --log-file=stdout --pidfile="$NETLAB_WORK/turn.pid" \
    </dev/null >"$NETLAB_WORK/turn.log" 2>&1
  local _
  for _ in $(seq 100); do
    netlab_exec turn ss -Hlun "sport = :$NETLAB_TURN_PORT" 2>/dev/null | grep -q . && return 0
    sleep 0.1
  done
  echo "netlab: coturn does not listen on $NETLAB_TURN:$NETLAB_TURN_PORT; its log:" >&2
  cat "$NETLAB_WORK/turn.log" >&2
  return 1
}

# Delay and jitter both ways on HOST's link, by vde's wirefilter (this
# kernel has no netem): the host's end on the bridge moves to a bridge of
# its own with tap A; a vde hub on A, wirefilter between the hub and tap
# B, and B on the lab's bridge.
netlab_delay() {
  local host=$1 ms=$2 jitter=$3
  local peer tap_a="nla${host:0:8}" tap_b="nlb${host:0:8}" side="nls${host:0:8}"
  peer=$(netlab_peer "$host" eth0)
  local dir="$NETLAB_WORK/vde-$host"
  mkdir -p "$dir"
  ip -n "$NETLAB_NET" tuntap add dev "$tap_a" mode tap
  ip -n "$NETLAB_NET" tuntap add dev "$tap_b" mode tap
  netlab_bridge "$NETLAB_NET" "$side"
  ip -n "$NETLAB_NET" link set "$peer" master "$side"
  ip -n "$NETLAB_NET" link set "$tap_a" master "$side" up
  ip -n "$NETLAB_NET" link set "$tap_b" master nlbr0 up
  ip netns exec "$NETLAB_NET" vde_switch --daemon --hub --tap "$tap_a" --sock "$dir/switch" \
    </dev/null >"$dir/switch.log" 2>&1
  local _
  for _ in $(seq 50); do
    [[ -e $dir/switch/ctl ]] && break
    sleep 0.1
  done
  ip netns exec "$NETLAB_NET" setsid -f sh -c \
    "sleep infinity | wirefilter -v '$dir/switch:tap://$tap_b' -d '$ms+$jitter'" \
    </dev/null >"$dir/wirefilter.log" 2>&1
}

# Ends every process in the lab's namespaces (all started by this run)
# and removes them; the veths and taps go with them.
netlab_down() {
  [[ ${NETLAB_UP:-0} -eq 1 ]] || return 0
  NETLAB_UP=0
  local all=("$NETLAB_NET" "$NETLAB_HOME") h ns pids=()
  for h in "${NETLAB_HOSTS[@]}"; do all+=("$(netlab_ns "$h")"); done
  for ns in "${all[@]}"; do
    mapfile -t -O "${#pids[@]}" pids < <(ip netns pids "$ns" 2>/dev/null || true)
  done
  if [[ ${#pids[@]} -gt 0 ]]; then
    kill -TERM "${pids[@]}" 2>/dev/null || true
    local _ left
    for _ in $(seq 50); do
      left=0
      for ns in "${all[@]}"; do [[ -n $(ip netns pids "$ns" 2>/dev/null) ]] && left=1; done
      [[ $left -eq 0 ]] && break
      sleep 0.1
    done
    for ns in "${all[@]}"; do
      mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null || true)
      if [[ ${#pids[@]} -gt 0 ]]; then kill -KILL "${pids[@]}" 2>/dev/null || true; fi
    done
  fi
  for ns in "${all[@]}"; do ip netns delete "$ns" 2>/dev/null || true; done
}

# Janus A and B on hosts of their own; the SFU stack itself (the demo host,
# the subscribers) runs on lan.
netlab_sfu_hosts() {
  netlab_add_host janusa "$NETLAB_JANUS_A"
  netlab_add_host janusb "$NETLAB_JANUS_B"
  CVCHAT_SFU_HOSTS="$(netlab_ns janusa)=$NETLAB_JANUS_A,$(netlab_ns janusb)=$NETLAB_JANUS_B"
  export CVCHAT_SFU_HOSTS CVCHAT_SFU_ICE_DEVICE=eth0 CVCHAT_SFU_ICE_ADDRESS=$NETLAB_LAN
}
