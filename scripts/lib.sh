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

# free_port: prints a port that nothing on 127.0.0.1 listens on now (the
# kernel's pick for port 0, released again).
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
