#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes sure the Debian packages the build, the tests and the demo need are
# installed: installs the missing ones as root, otherwise prints the
# apt-get line and stops.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev
  libsdl2-dev libx11-dev
  lrzsz ser2net socat
  xvfb xauth xdotool x11-apps
  netpbm imagemagick
  valgrind clang clang-format libclang-rt-14-dev
  lintian bash-completion dpkg-dev file python3 gcovr
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
