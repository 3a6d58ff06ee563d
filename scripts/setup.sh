#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo, the
# arm64 suite and the benchmark need. Idempotent: quiet when all is present.
# Usage: scripts/setup.sh            (everything)
#        scripts/setup.sh base       (build + native tests only)
set -euo pipefail

want_base=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libegl-dev libgles-dev libegl-mesa0
           libgl1-mesa-dri android-liblog-dev binutils python3)
want_demo=(gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
           gstreamer1.0-nice libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
           libgstreamer-plugins-bad1.0-dev            libsoup-3.0-dev libjson-glib-dev libnice-dev pkg-config chromium janus iproute2
           firefox-esr coturn vde2 nftables)
want_tools=(mono-mcs mono-runtime gnuplot-nox python3 shellcheck clang-format stress-ng)
want_arm64=(g++-aarch64-linux-gnu qemu-user libegl-dev:arm64 libgles-dev:arm64
            libegl-mesa0:arm64 libgl1-mesa-dri:arm64 android-liblog-dev:arm64
            libgtest-dev:arm64)

groups=("${@:-all}")
pkgs=()
for g in "${groups[@]}"; do
  case "$g" in
    base) pkgs+=("${want_base[@]}") ;;
    demo) pkgs+=("${want_base[@]}" "${want_demo[@]}") ;;
    arm64) pkgs+=("${want_base[@]}" "${want_arm64[@]}") ;;
    all) pkgs+=("${want_base[@]}" "${want_demo[@]}" "${want_tools[@]}" "${want_arm64[@]}") ;;
    *) echo "setup.sh: unknown group '$g' (base, demo, arm64, all)" >&2; exit 2 ;;
  esac
done

# Node.js and npm come with the machine (the browser test's driver needs
# them); Debian's nodejs conflicts with the one already present.
if [[ " ${groups[*]} " == *" demo "* || " ${groups[*]} " == *" all "* ]]; then
  if ! command -v npm >/dev/null 2>&1; then pkgs+=(nodejs npm); fi
fi

# With arm64 co-installed, a bare name matches both architectures: ask for
# the native one, falling back to the bare name for Architecture: all.
native_arch=$(dpkg --print-architecture)
installed() {
  local st
  if [[ "$1" != *:* ]]; then
    st=$(dpkg-query -W -f='${Status}' "$1:$native_arch" 2>/dev/null) && { [[ "$st" == "install ok installed" ]]; return; }
  fi
  st=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)
  [[ "$st" == "install ok installed" ]]
}

missing=()
for p in "${pkgs[@]}"; do
  installed "$p" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "setup.sh: missing packages: ${missing[*]}" >&2
  echo "setup.sh: run this script as root (or install them yourself)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
need_arm64=0
for p in "${missing[@]}"; do [[ "$p" == *:arm64 ]] && need_arm64=1; done
if [[ $need_arm64 -eq 1 ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  rm -f /var/lib/apt/periodic/cvchat-update-stamp
fi

# Refresh package lists when they are missing, stale (over a day) or the
# architecture set changed; arm64 packages upgrade amd64 base packages to
# the same version, so the lists must be current.
stamp=/var/lib/apt/periodic/cvchat-update-stamp
if [[ ! -f $stamp ]] || [[ -n $(find "$stamp" -mmin +1440 2>/dev/null) ]] \
   || [[ -z $(find /var/lib/apt/lists -mindepth 1 -maxdepth 1 ! -name lock ! -name partial -print -quit 2>/dev/null) ]]; then
  echo "setup.sh: apt-get update" >&2
  apt-get update -qq
  mkdir -p "$(dirname "$stamp")" && touch "$stamp"
fi
echo "setup.sh: installing ${missing[*]}" >&2
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Debian's coturn package may start its service, listening on every
# interface; the tests run a coturn of their own inside a test host.
if [[ " ${missing[*]} " == *" coturn "* ]] && command -v systemctl >/dev/null 2>&1 \
   && systemctl is-enabled coturn >/dev/null 2>&1; then
  systemctl disable --now coturn >/dev/null 2>&1 || true
fi
