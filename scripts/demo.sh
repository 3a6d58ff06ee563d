#!/usr/bin/env bash
# The main job: builds the plugin, the reference WebRTC client and the demo
# host, then starts the demo. Open the URL it prints in a browser on this
# machine to watch the captured texture live. Installs what is missing first.
#   scripts/demo.sh [--seconds N] [DEMO OPTIONS]     run until Ctrl-C (or N seconds)
#   scripts/demo.sh --headless [--viewers N] [--seconds N] [--out FILE] [DEMO OPTIONS]
#       no browser window: headless chromium watches for N seconds (default 6),
#       as N viewers at once with --viewers (default 1), and the last frame
#       the first one received is saved to FILE (default build/demo/cvchat-frame-PORT.png)
#   scripts/demo.sh --listen ADDRESS [--token TOKEN] [...]
#       serve viewers on other devices: the client listens on ADDRESS (this
#       host's LAN address, or 0.0.0.0 for all) and WHEP needs TOKEN (made
#       up for the run when not given); prints the viewer URL to open there
#   scripts/demo.sh --sfu [SFU OPTIONS]
#       publish into Janus A, relayed to Janus B, with a subscriber page on
#       each (scripts/sfu.sh, which --sfu runs; see its --help)
# DEMO OPTIONS: --fps N (1 to 240), --port N, --cadence never|per-frame, --scene flat|grain (cvchat-demo --help)
set -euo pipefail
cd "$(dirname "$0")/.."
for arg in "$@"; do
  if [[ $arg == --sfu ]]; then
    args=()
    for a in "$@"; do [[ $a != --sfu ]] && args+=("$a"); done
    exec bash scripts/sfu.sh "${args[@]}"
  fi
done

headless=0
seconds=""
out=""
port=""
viewers=1
listen=""
token=""
source scripts/lib.sh
parse_options demo.sh '2,17p' \
  "--seconds:seconds --out:out --port:port --viewers:viewers --listen:listen --token:token" "--headless:headless" \
  -- "$@"
# Every option is checked before anything is installed or built.
[[ -z $seconds ]] || check_number demo.sh --seconds "$seconds" 1 86400
[[ -z $port ]] || check_number demo.sh --port "$port" 1 65535
check_number demo.sh --viewers "$viewers" 1 64
check_demo_args demo.sh
[[ $headless -eq 1 || $viewers -eq 1 ]] || { echo "demo.sh: --viewers needs --headless" >&2; exit 2; }
if [[ -n $port ]]; then
  refuse_taken_port demo.sh "$port"
elif [[ $headless -eq 0 ]]; then
  refuse_taken_port demo.sh "${CORVANE_SIGNALLING_PORT:-8090}"
fi
url_host=127.0.0.1
if [[ -n $listen ]]; then
  if [[ -z $token ]]; then
    token=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
    echo "demo.sh: no --token given; this run's token is made up: $token" >&2
  fi
  export CORVANE_LISTEN_ADDRESS=$listen
  url_host=$listen
  # Bound to every interface: the URL names the first one beyond loopback.
  if [[ $listen == 0.0.0.0 || $listen == :: ]]; then
    url_host=$(ip -o -4 addr show scope global 2>/dev/null | awk '{ sub("/.*", "", $4); print $4; exit }')
    url_host=${url_host:-127.0.0.1}
  fi
  [[ $url_host == *:* ]] && url_host="[$url_host]"
fi
if [[ -n $token ]]; then export CORVANE_WHEP_TOKEN=$token; fi
# The token rides in the fragment, which browsers never send to a server.
viewer_url() { echo "http://$url_host:$1/${token:+#token=$token}"; }
build=build/demo
build_demo "$build" demo.sh
# The plugin loads libcorvanewebrtc.so by its bare name, as on a device:
# the loader finds it through this path, beside libcvchat-lib.so.
export LD_LIBRARY_PATH="$PWD/$build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

if [[ $headless -eq 0 ]]; then
  if [[ -n $listen || -n $token ]]; then
    echo "demo.sh: viewer URL for other devices: $(viewer_url "${port:-${CORVANE_SIGNALLING_PORT:-8090}}")"
  fi
  exec "$build/cvchat-demo" ${port:+--port "$port"} ${seconds:+--seconds "$seconds"} "${demo_args[@]}"
fi
seconds=${seconds:-6}

bash tools/browser/install_deps.sh "$build/browser"
export NODE_PATH="$PWD/$build/browser/node_modules"
# The client serves 8 viewers unless told otherwise.
if [[ $viewers -gt 8 && -z ${CORVANE_MAX_VIEWERS:-} ]]; then export CORVANE_MAX_VIEWERS=$viewers; fi
demo_pid=""
trap '[[ -z $demo_pid ]] || { kill -INT "$demo_pid" 2>/dev/null || true; wait "$demo_pid" 2>/dev/null || true; }' EXIT
if [[ -n $port ]]; then
  "$build/cvchat-demo" --port "$port" --seconds $((seconds + 60)) "${demo_args[@]}" &
  demo_pid=$!
  wait_for_own_port "$port" "$demo_pid" demo.sh
else
  start_demo_on_free_port demo.sh "" "$build/cvchat-demo" --seconds $((seconds + 60)) "${demo_args[@]}"
fi
out=${out:-$build/cvchat-frame-$port.png}
mkdir -p "$(dirname "$out")"
node tools/browser/capture_frame.js --url "$(viewer_url "$port")" --out "$out" --seconds "$seconds" \
  --viewers "$viewers"
kill -INT "$demo_pid"
wait "$demo_pid"
trap - EXIT
echo "demo.sh: what the browser received: $out (1280x960 PNG; open it with any image viewer)"
