#!/usr/bin/env bash
# Installs the Debian 12 packages Fenlowe needs to build, run and test, if missing:
# Qt 5.15 and Qt 6 alike, since the tests build with both.
set -euo pipefail
packages=(
  cmake g++ make ninja-build lld pkg-config
  qtbase5-dev qtbase5-dev-tools libqt5sql5-sqlite
  qt6-base-dev qt6-base-dev-tools libgl-dev libqt6sql6-sqlite
  libmodbus-dev libpcap-dev libssl-dev
  openssl binutils srecord
  clang libclang-rt-dev
  xvfb xauth
  python3 python3-pymodbus python3-serial python3-serial-asyncio
  dpkg-dev debhelper lintian desktop-file-utils appstream man-db ccache
  iproute2 libcap2-bin util-linux
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
