#!/usr/bin/env bash
# Builds the Debian packages fenlowe and fenlowe-devsim into dist/, installing
# the build dependencies that are missing. The build runs on a copy of the
# source tree in build-package/, so the tree itself stays clean.
# Other build values: DEB_CMAKE_EXTRA_FLAGS="-C values.cmake" scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$SECONDS

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
install_missing dpkg-dev debhelper
# What debian/control asks for and is not there, without version bounds or alternatives.
unmet=$(dpkg-checkbuilddeps 2>&1 | sed -n 's/.*Unmet build dependencies: //p' \
  | sed -e 's/([^)]*)//g' -e 's/|[^ ]*//g' -e 's/:any//g')
# shellcheck disable=SC2086
[ -z "$unmet" ] || install_missing $unmet

stage=$root/build-package
rm -rf "$stage"
mkdir -p "$stage/fenlowe"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # What is tracked or new, as it is now, without what git ignores (builds, dist/).
  git ls-files -z --cached --others --exclude-standard \
    | tar --null --ignore-failed-read -T - -cf - | tar -xf - -C "$stage/fenlowe"
else
  tar --exclude='./build*' --exclude=./dist --exclude='./obj-*' -cf - . | tar -xf - -C "$stage/fenlowe"
fi

if command -v ccache >/dev/null; then
  export CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}"
  export CCACHE_BASEDIR="$stage/fenlowe"
fi
(cd "$stage/fenlowe" && dpkg-buildpackage -us -uc -b -jauto)

mkdir -p dist
rm -f dist/fenlowe*.deb dist/fenlowe_*.buildinfo dist/fenlowe_*.changes
mv "$stage"/*.deb "$stage"/*.buildinfo "$stage"/*.changes dist/
rm -rf "$stage"
echo "Packages in dist/ after $((SECONDS - start)) s:"
ls -1 dist/
