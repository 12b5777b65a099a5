#!/usr/bin/env bash
# Takes docs/fenlowe-main-window.png: the real main window under Xvfb, with a
# demo package in a copy of the program folder and an empty settings store.
# Then docs/fenlowe-plant-tab.png: the Plant tab after a scan of two simulated
# couplers and an update of two modules, one refusing its copy, as its test
# leaves it (grabbed offscreen).
set -euo pipefail
cd "$(dirname "$0")/.."
for p in xvfb x11-apps imagemagick; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p"
done
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENLOWE_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)" --target fenlowe fenlowe-cli tst_plant_tab >/dev/null
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -r build/bin/fenlowe build/bin/third-party-license.html "build/bin/Coupler Firmware" "$stage/"
: > "$stage/Coupler Firmware/Coupler_V1.2.0.0.hex"
export XDG_CONFIG_HOME="$stage/config"
xvfb-run -a -s "-screen 0 1000x500x24" bash -c "
  '$stage/fenlowe' & sleep 3
  xwd -root -silent | convert xwd:- -crop 821x401+0+0 +repage docs/fenlowe-main-window.png
  kill %1"
echo "docs/fenlowe-main-window.png written"
XDG_DATA_HOME="$stage/data" FENLOWE_PLANT_SCREENSHOT="$PWD/docs/fenlowe-plant-tab.png" QT_QPA_PLATFORM=offscreen \
  build/bin/tst_plant_tab scanAndUpdateTwo >/dev/null
echo "docs/fenlowe-plant-tab.png written"
