#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  clang-19 libclang-rt-19-dev cmake ninja-build ccache mold pkg-config git
  llvm-19  # its llvm-symbolizer names the functions in the sanitizers' reports
  libgtest-dev libgmock-dev
  libboost1.81-dev
  libnats-dev nats-server
  libssl-dev libsodium-dev libicu-dev zlib1g-dev
  nlohmann-json3-dev
  protobuf-compiler libprotobuf-dev
  libgrpc++-dev protobuf-compiler-grpc
  libsystemd-dev dbus-daemon
  libsqlite3-dev sqlite3
  ripgrep nodejs
  libsecret-1-dev libqrencode-dev
  gh gnome-keyring libsecret-tools
  iproute2
  fuse3 libfuse3-dev  # the tests' file system that hangs, slows or fails on command
  libsimdjson-dev
  libturbojpeg0-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice libpng-dev
  xvfb libx11-dev libxcb1-dev libxext-dev libxdamage-dev libxtst-dev
  libplist-dev libplist-utils
  zsh bash locales python3
  qt6-base-dev qt6-svg-dev libzbar-dev
)

# npm comes with NodeSource's nodejs; Debian's own nodejs needs its npm package.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
