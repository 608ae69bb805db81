#!/usr/bin/env bash
# Installs what is missing of the Debian packages the build needs, safe to run again.
#
#   scripts/install-deps.sh --run    what building and running the program needs
#   scripts/install-deps.sh --test   that, and what the tests, benchmarks and fuzz targets
#                                    need, and the test peers from the npm registry
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/llvm.sh

# Building and running the program. One package a line.
run_packages=(
  g++
  cmake
  ninja-build
  pkg-config
  libboost1.81-dev
  libboost-url1.81-dev
  libssl-dev
  ca-certificates
  nlohmann-json3-dev
  libsimdjson-dev
  libgtk-3-dev
  libwebkit2gtk-4.1-dev
  libayatana-appindicator3-dev
  libx11-dev
  libsecret-1-dev
)

# The tests, benchmarks and fuzz targets only. One package a line.
test_packages=(
  lld
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  "clang-$KR_LLVM"
  "libclang-rt-$KR_LLVM-dev"
  "clang-format-$KR_LLVM"
  openssl
  xvfb
  xauth
  xdotool
  imagemagick
  dbus-daemon
  dbus-x11
  libglib2.0-bin
  gnome-keyring
  libsecret-tools
  chromium
  python3
  python3-websockets
  python3-uvloop
)

case "${1:-}" in
  --run) packages=("${run_packages[@]}") ;;
  --test)
    packages=("${run_packages[@]}" "${test_packages[@]}")
    command -v node >/dev/null 2>&1 || packages+=(nodejs)
    command -v npm >/dev/null 2>&1 || packages+=(npm)
    ;;
  *)
    echo "usage: $0 --run | --test" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi

# The test peers, pinned by package-lock.json.
if [ "$1" = --test ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
  fi
fi
