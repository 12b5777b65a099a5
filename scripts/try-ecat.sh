#!/usr/bin/env bash
# A complete EtherCAT coupler download without hardware: builds Fenlowe if
# needed, makes a veth pair whose far end sits in a network namespace of its
# own, starts the EtherCAT slave simulator there, downloads a demo file into it
# with fenlowe-cli over the near end, checks the file the simulator received,
# and removes the pair and the namespace again. Needs root.
#   sudo scripts/try-ecat.sh [simulator fault options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${FENLOWE_BUILD:-build}"
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root: it makes a veth pair and a network namespace (sudo $0)" >&2
  exit 2
fi

if [ ! -x "$build/bin/fenlowe-cli" ] || [ ! -x "$build/bin/fenlowe-devsim" ]; then
  scripts/deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENLOWE_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target fenlowe-cli fenlowe-devsim
fi

tag="fe$$"                 # interface names have at most 15 characters
host="${tag}a"             # the master's card, in this namespace
far="${tag}b"              # the simulator's end, in its own namespace
ns="fenlowe-try-ecat-$$"
work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  ip netns delete "$ns" 2>/dev/null || true      # takes its veth end, and so the pair, along
  ip link delete "$host" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip link add "$host" type veth peer name "$far"
ip netns add "$ns"
ip link set "$far" netns "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link set "$far" up
ip link set "$host" up
sysctl -qw "net.ipv6.conf.$host.disable_ipv6=1" 2>/dev/null || true

# Demo firmware: 100 000 random bytes, so the download pads it to 100 096.
head -c 100000 /dev/urandom > "$work/demo.bin"

ip netns exec "$ns" "$build/bin/fenlowe-devsim" ecat --interface "$far" --dump-file "$work/received.bin" "$@" \
  > "$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do grep -q "ecat simulator on" "$work/sim.log" && break; sleep 0.1; done
grep -q "ecat simulator on" "$work/sim.log" || { cat "$work/sim.log" >&2; exit 1; }
head -n1 "$work/sim.log"

status=0
QT_LOGGING_RULES="${QT_LOGGING_RULES:-fenlowe.*.debug=false}" \
  "$build/bin/fenlowe-cli" ecat --interface "$host" --package "$work/demo.bin" || status=$?

kill -INT "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
tail -n1 "$work/sim.log"
if [ "$status" -eq 0 ]; then
  size=$(stat -c %s "$work/demo.bin")
  pad=$(( (256 - size % 256) % 256 ))
  if cmp -s <(cat "$work/demo.bin"; head -c "$pad" /dev/zero | tr '\0' '\377') "$work/received.bin"; then
    echo "The simulator received the file, padded with 0xFF to $((size + pad)) bytes."
  else
    echo "The simulator's file differs from the demo file." >&2
    exit 1
  fi
fi
exit "$status"
