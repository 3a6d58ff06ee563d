# shellcheck shell=bash
# Shared by the scripts that run the demo host (demo.sh, soak.sh):
# sourced, never run. Each function names its caller in its messages.

# build_demo DIR CALLER: installs what the demo needs (scripts/setup.sh
# demo), then builds the demo host and the reference client into DIR (a
# build folder of the caller's), without the tests.
build_demo() {
  local build=$1 caller=$2
  bash scripts/setup.sh demo
  echo "$caller: building in $build" >&2
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVCHAT_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target cvchat-demo corvanewebrtc >/dev/null
  if [[ ! -f $build/libcorvanewebrtc.so ]]; then
    echo "$caller: the reference client was not built (GStreamer/libsoup/libnice dev files missing?)" >&2
    exit 1
  fi
}

# check_number CALLER OPTION VALUE MIN MAX: exits 2 with the accepted range
# unless VALUE is a whole number from MIN to MAX. Run before any build.
check_number() {
  local caller=$1 option=$2 value=$3 min=$4 max=$5
  if [[ ! $value =~ ^[0-9]{1,9}$ ]] || ((10#$value < min || 10#$value > max)); then
    echo "$caller: $option takes a whole number from $min to $max, not '$value'" >&2
    exit 2
  fi
}

# check_demo_args CALLER [--port]: the options in demo_args that go on to
# the demo host (--fps N, --cadence never|per-frame, and --port N where the
# caller passes it on), checked as the host would, before any build.
check_demo_args() {
  local caller=$1 with_port=${2:-} i=0 option value
  while [[ $i -lt ${#demo_args[@]} ]]; do
    option=${demo_args[$i]}
    value=${demo_args[$((i + 1))]-}
    case "$option" in
      --fps | --cadence | --port)
        if [[ $option == --port && -z $with_port ]]; then
          echo "$caller: unknown option --port (--help lists them)" >&2
          exit 2
        fi
        [[ $((i + 1)) -lt ${#demo_args[@]} ]] || { echo "$caller: $option needs a value" >&2; exit 2; }
        case "$option" in
          --fps) check_number "$caller" --fps "$value" 1 240 ;;
          --port) check_number "$caller" --port "$value" 1 65535 ;;
          --cadence)
            if [[ $value != never && $value != per-frame ]]; then
              echo "$caller: --cadence takes never or per-frame, not '$value'" >&2
              exit 2
            fi
            ;;
        esac
        i=$((i + 2))
        ;;
      *)
        echo "$caller: unknown option $option (--help lists them)" >&2
        exit 2
        ;;
    esac
  done
}

# port_in_use PORT: true when something accepts connections on 127.0.0.1:PORT.
port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# refuse_taken_port CALLER PORT: the demo host's own refusal of a taken
# port, said before the build rather than after it.
refuse_taken_port() {
  if port_in_use "$2"; then
    echo "$1: port $2 on 127.0.0.1 is taken (another demo?); pick one with --port" >&2
    exit 1
  fi
}

# free_port: prints a port that nothing on 127.0.0.1 listens on now (the
# kernel's pick for port 0, released again). Another program may take it
# before the caller does: start the demo host through
# start_demo_on_free_port instead.
free_port() {
  node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();})'
}

# wait_for_port PORT PID CALLER [LOG [HOST]]: waits up to 30 s until
# something accepts connections on HOST:PORT (HOST 127.0.0.1 unless
# given); exits if process PID ends first (showing LOG, if given) or the
# time runs out.
wait_for_port() {
  local port=$1 pid=$2 caller=$3 log=${4:-} host=${5:-127.0.0.1}
  for _ in $(seq 150); do
    (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$caller: the demo host stopped${log:+:}" >&2
      if [[ -n $log ]]; then cat "$log" >&2; fi
      exit 1
    fi
    sleep 0.2
  done
  echo "$caller: nothing listens on port $port after 30 s" >&2
  exit 1
}

# wait_for_own_port PORT PID CALLER: waits up to 30 s until process PID
# itself listens on 127.0.0.1:PORT, so that nothing is driven at another
# program that holds the port. Exits with the demo's status if it ends first.
wait_for_own_port() {
  local port=$1 pid=$2 caller=$3 status=0
  own_port_listens "$port" "$pid" || status=$?
  [[ $status -eq 0 ]] || own_port_failed "$port" "$pid" "$caller" "$status"
}

# own_port_listens PORT PID: waits up to 30 s until process PID itself
# listens on 127.0.0.1:PORT (status 0); 1 when PID ends first, 2 when the
# time runs out.
own_port_listens() {
  local port=$1 pid=$2
  for _ in $(seq 150); do
    if ss -Hltnp "sport = :$port" 2>/dev/null | grep -q "pid=$pid,"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 2
}

# own_port_failed PORT PID CALLER STATUS: says why own_port_listens gave
# STATUS, and exits.
own_port_failed() {
  local port=$1 pid=$2 caller=$3 status=0
  if [[ $4 -eq 1 ]]; then
    wait "$pid" || status=$?
    echo "$caller: the demo host stopped (exit $status); its reason is above" >&2
  else
    echo "$caller: the demo host does not listen on port $port after 30 s" >&2
  fi
  exit 1
}

# start_demo_on_free_port CALLER LOG COMMAND...: starts COMMAND --port P
# (the demo host, or a command that execs it) in the background on P, the
# kernel's pick (its output into LOG,
# or this script's own when LOG is empty), and waits until it listens there
# itself. Another program may take P between the pick and the start; when
# the demo host stops and something else listens on P, it starts again on
# a new pick (5 tries). Sets port and demo_pid; exits as wait_for_own_port
# does (showing LOG, if given) on any other failure.
start_demo_on_free_port() {
  local caller=$1 log=$2 attempt status
  shift 2
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    if [[ -n $log ]]; then
      "$@" --port "$port" >"$log" 2>&1 &
    else
      "$@" --port "$port" &
    fi
    demo_pid=$!
    status=0
    own_port_listens "$port" "$demo_pid" || status=$?
    [[ $status -eq 0 ]] && return 0
    if [[ $status -eq 1 && $attempt -lt 5 ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      wait "$demo_pid" 2>/dev/null || true
      echo "$caller: port $port was taken meanwhile; trying another" >&2
      continue
    fi
    if [[ -n $log ]]; then cat "$log" >&2; fi
    own_port_failed "$port" "$demo_pid" "$caller" "$status"
  done
}

# parse_options CALLER HELP VALUES FLAGS -- ARGS...: the option loop of the
# scripts that run the demo host. VALUES and FLAGS are space-separated
# --option:variable pairs: a value option sets its variable to the next
# argument, a flag sets its variable to 1. -h/--help prints the lines HELP
# of the script (a sed range, "2,13p") and exits; every other argument
# goes into the array demo_args, for the demo host.
parse_options() {
  local caller=$1 help=$2 values=" $3 " flags=" $4 " pair
  shift 5
  demo_args=()
  while [[ $# -gt 0 ]]; do
    if [[ $1 == -h || $1 == --help ]]; then
      sed -n "$help" "$0"
      exit 0
    elif [[ $values == *" $1:"* ]]; then
      pair=${values#* "$1":}
      [[ $# -ge 2 ]] || { echo "$caller: $1 needs a value" >&2; exit 2; }
      printf -v "${pair%% *}" '%s' "$2"
      shift 2
    elif [[ $flags == *" $1:"* ]]; then
      pair=${flags#* "$1":}
      printf -v "${pair%% *}" '%s' 1
      shift
    else
      demo_args+=("$1")
      shift
    fi
  done
}
