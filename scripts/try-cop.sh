#!/usr/bin/env bash
# A complete CANopen coupler update without hardware: builds Fenlowe if needed,
# makes a demo package with objcopy and openssl, starts the coupler simulator on a
# pseudo-terminal, updates it with fenlowe-cli and checks the simulator's flash.
#   scripts/try-cop.sh [simulator fault options...]     e.g. --split, --stay-in-boot
# FENLOWE_BUILD_DIR names another build directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${FENLOWE_BUILD_DIR:-build}"

if [ ! -x "$build/bin/fenlowe-cli" ] || [ ! -x "$build/bin/fenlowe-devsim" ]; then
  scripts/deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENLOWE_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target fenlowe-cli fenlowe-devsim
fi

work=$(mktemp -d)
sim_pid=""
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# Demo image: 20 KiB of random bytes with a header that switches the vector checksum on.
head -c 20480 /dev/urandom > "$work/demo.bin"
objcopy -I binary -O ihex "$work/demo.bin" "$work/demo.ihex"
key_hex=$(grep -o 'packageKey\[\] = "[^"]*"' "$build/generated/build_values.h" | sed 's/.*= "\(.*\)"/\1/' | tr -d '\n' | od -An -tx1 | tr -d ' \n')
{ printf '702, V1.0.0.0-V1.x.x.x, A=TRUE\r\n'; cat "$work/demo.ihex"; } > "$work/demo.txt"
size=$(stat -c %s "$work/demo.txt")
pad=$(( (16 - size % 16) % 16 ))
head -c "$pad" /dev/zero >> "$work/demo.txt"
openssl enc -e -aes-128-ecb -nopad -K "$key_hex" -in "$work/demo.txt" -out "$work/cop-demo.hex"

# The simulator takes the build's command and programming keys and node ID 5.
link="$work/ttyCOP"
"$build/bin/fenlowe-devsim" cop --link "$link" --node-id 5 --dump-flash "$work/flash.bin" "$@" \
  > "$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do grep -q "cop simulator on" "$work/sim.log" && break; sleep 0.1; done
grep -q "cop simulator on" "$work/sim.log" || { cat "$work/sim.log" >&2; exit 1; }
head -n1 "$work/sim.log"

status=0
QT_LOGGING_RULES="${QT_LOGGING_RULES:-fenlowe.*.debug=false}" \
  "$build/bin/fenlowe-cli" cop --device "$link" --node-id 5 --package "$work/cop-demo.hex" || status=$?

kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
tail -n1 "$work/sim.log"
if [ "$status" -eq 0 ]; then
  # Bytes 28-31 carry the vector checksum; everything else must be the image.
  if cmp -s <(head -c 28 "$work/demo.bin") <(head -c 28 "$work/flash.bin") &&
     cmp -s <(tail -c +33 "$work/demo.bin") <(head -c 20480 "$work/flash.bin" | tail -c +33); then
    echo "simulator flash equals the package image"
  else
    echo "simulator flash differs from the package image" >&2; exit 1
  fi
fi
exit "$status"
