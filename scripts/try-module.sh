#!/usr/bin/env bash
# A complete IO module update without hardware: builds Fenlowe if needed, makes
# a demo package with objcopy and openssl, starts the module simulator (a coupler
# with modules in slots 1-16) on a loopback address, updates slots 1 to 3 with
# fenlowe-cli and checks each simulated module's flash.
#   scripts/try-module.sh [127.0.0.x] [simulator fault options...]
# FENLOWE_BUILD_DIR picks another build tree than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${FENLOWE_BUILD_DIR:-build}"
ip="${1:-127.0.0.3}"
shift || true
case "$ip" in 127.*) ;; *) echo "the simulator only runs on 127.0.0.0/8" >&2; exit 2 ;; esac

if [ ! -x "$build/bin/fenlowe-cli" ] || [ ! -x "$build/bin/fenlowe-devsim" ]; then
  scripts/deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENLOWE_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target fenlowe-cli fenlowe-devsim
fi

work=$(mktemp -d)
sim_pid=""
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# Demo image: 20 KiB of random bytes, its header made for the simulator's modules
# (product code 0x3101, firmware version 0x1000).
head -c 20480 /dev/urandom > "$work/demo.bin"
objcopy -I binary -O ihex "$work/demo.bin" "$work/demo.ihex"
key_hex=$(grep -o 'packageKey\[\] = "[^"]*"' "$build/generated/build_values.h" | sed 's/.*= "\(.*\)"/\1/' | tr -d '\n' | od -An -tx1 | tr -d ' \n')
{ printf '3101, V1.0.0.0-V1.x.x.x, A=TRUE\r\n'; cat "$work/demo.ihex"; } > "$work/demo.txt"
size=$(stat -c %s "$work/demo.txt")
pad=$(( (16 - size % 16) % 16 ))
head -c "$pad" /dev/zero >> "$work/demo.txt"
openssl enc -e -aes-128-ecb -nopad -K "$key_hex" -in "$work/demo.txt" -out "$work/module-demo.hex"

# Port 502 needs root; the simulator takes any free port and says which.
mkdir -p "$work/flash"
"$build/bin/fenlowe-devsim" module --ip "$ip" --modbus-port 0 --dump-flash "$work/flash" "$@" > "$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do grep -q "module simulator on" "$work/sim.log" && break; sleep 0.1; done
grep -q "module simulator on" "$work/sim.log" || { cat "$work/sim.log" >&2; exit 1; }
head -n1 "$work/sim.log"
port=$(head -n1 "$work/sim.log" | sed -n 's/.*(modbus \([0-9]*\).*/\1/p')

status=0
QT_LOGGING_RULES="${QT_LOGGING_RULES:-fenlowe.*.debug=false}" \
  "$build/bin/fenlowe-cli" module --ip "$ip" --port "$port" --package "$work/module-demo.hex" --start 1 --end 3 || status=$?

kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
tail -n1 "$work/sim.log"
if [ "$status" -eq 0 ]; then
  # Each module's flash must hold the image; bytes 28-31 carry the vector checksum.
  for slot in 01 02 03; do
    flash="$work/flash/slot-$slot.bin"
    if cmp -s <(head -c 28 "$work/demo.bin") <(head -c 28 "$flash") &&
       cmp -s <(tail -c +33 "$work/demo.bin") <(head -c 20480 "$flash" | tail -c +33); then
      echo "module $slot: simulator flash equals the package image"
    else
      echo "module $slot: simulator flash differs from the package image" >&2; exit 1
    fi
  done
fi
exit "$status"
