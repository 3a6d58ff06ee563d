# shellcheck shell=bash
# Sourced by the scripts that run the demo host: builds it and the
# reference client into a build folder of the caller's.
#   build_demo DIR CALLER
build_demo() {
  local build=$1 caller=$2
  echo "$caller: building in $build" >&2
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVCHAT_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target cvchat-demo corvanewebrtc >/dev/null
  if [[ ! -f $build/libcorvanewebrtc.so ]]; then
    echo "$caller: the reference client was not built (GStreamer/libsoup/libnice dev files missing?)" >&2
    exit 1
  fi
}
