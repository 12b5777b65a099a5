#!/usr/bin/env bash
# A plant in one command, without hardware: builds Fenlowe if needed, makes demo
# packages, starts two coupler simulators and a module simulator on loopback
# addresses, and runs the README's example plan with fenlowe-cli batch.
#   scripts/try-batch.sh [more batch options, e.g. --jobs 1]
# FENLOWE_BUILD_DIR picks another build tree than build/. The plan, the packages
# and report.json stay in build/plant-demo/ afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${FENLOWE_BUILD_DIR:-build}"

if [ ! -x "$build/bin/fenlowe-cli" ] || [ ! -x "$build/bin/fenlowe-devsim" ]; then
  scripts/deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENLOWE_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target fenlowe-cli fenlowe-devsim
fi

demo="$build/plant-demo"
mkdir -p "$demo"
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done; }
trap cleanup EXIT

key_hex=$(grep -o 'packageKey\[\] = "[^"]*"' "$build/generated/build_values.h" | sed 's/.*= "\(.*\)"/\1/' | tr -d '\n' | od -An -tx1 | tr -d ' \n')
# package NAME HEADER BYTES: random image bytes, the header the simulators' identity matches.
package() {
  head -c "$3" /dev/urandom > "$demo/$1.bin"
  objcopy -I binary -O ihex "$demo/$1.bin" "$demo/$1.ihex"
  { printf '%s\r\n' "$2"; cat "$demo/$1.ihex"; } > "$demo/$1.txt"
  local size pad
  size=$(stat -c %s "$demo/$1.txt")
  pad=$(( (16 - size % 16) % 16 ))
  head -c "$pad" /dev/zero >> "$demo/$1.txt"
  openssl enc -e -aes-128-ecb -nopad -K "$key_hex" -in "$demo/$1.txt" -out "$demo/$1.hex"
  rm -f "$demo/$1.bin" "$demo/$1.ihex" "$demo/$1.txt"
}
package coupler-demo '702, V1.0.0.0-V1.x.x.x, A=TRUE' 40960
package module-demo '3101, V1.0.0.0-V1.x.x.x, A=TRUE' 20480

# simulator LOG FAMILY ADDRESS: started, and its ready line shown.
simulator() {
  "$build/bin/fenlowe-devsim" "$2" --ip "$3" --modbus-port 1502 > "$demo/$1" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do grep -q "simulator on" "$demo/$1" && break; sleep 0.1; done
  grep -q "simulator on" "$demo/$1" || { cat "$demo/$1" >&2; exit 1; }
  head -n1 "$demo/$1"
}
simulator coupler-2.log coupler 127.0.0.2
simulator coupler-4.log coupler 127.0.0.4
simulator module-3.log module 127.0.0.3

cat > "$demo/plant.csv" <<'EOF'
# Hall 2, line A: two couplers, and the IO modules behind the coupler at 127.0.0.3
family,ip,package,modbus-port,start,end,advance
coupler,127.0.0.2,coupler-demo.hex,1502,,,
coupler,127.0.0.4,coupler-demo.hex,1502,,,
module,127.0.0.3,module-demo.hex,1502,1,4,no
module,127.0.0.3,module-demo.hex,1502,5,,yes
EOF

rm -f "$demo/report.json"
status=0
"$build/bin/fenlowe-cli" batch "$demo/plant.csv" --report "$demo/report.json" "$@" || status=$?
[ -f "$demo/report.json" ] && echo "report: $demo/report.json"
exit "$status"
