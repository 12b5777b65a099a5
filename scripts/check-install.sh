#!/usr/bin/env bash
# Optional, and not part of scripts/test.sh: it downloads a Debian 12 base
# system. Installs dist/fenlowe_*.deb and dist/fenlowe-devsim_*.deb into a
# fresh Debian 12 root made with debootstrap, as a clean machine would get
# them, tries the programs there, purges both packages and checks that every
# file they installed is gone. Run as root after scripts/package.sh:
#   sudo scripts/check-install.sh [ROOT_FOLDER]
# The folder (default: a new one under /tmp) is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "check-install: run as root (debootstrap, chroot)" >&2; exit 2; }
debs=(dist/fenlowe_*.deb dist/fenlowe-devsim_*.deb)
for deb in "${debs[@]}"; do
  [ -e "$deb" ] || { echo "check-install: no $deb; run scripts/package.sh first" >&2; exit 2; }
done
root=${1:-$(mktemp -d /tmp/fenlowe-install-check.XXXXXX)}

command -v debootstrap >/dev/null || {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
}
# The mirror this machine's apt uses.
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list)

mounted=""
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  [ -n "$mounted" ] && umount "$root/proc"
  rm -rf "$root"
}
trap cleanup EXIT
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
step() { printf '\n== %s\n' "$*"; }

step "debootstrap bookworm (minbase) from $mirror into $root"
start=$SECONDS
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 \
  || { tail -n 20 "$root.debootstrap.log" >&2; exit 1; }
rm -f "$root.debootstrap.log"
echo "took $((SECONDS - start)) s"
mount -t proc proc "$root/proc"
mounted=1
cp "${debs[@]}" "$root/tmp/"

step "apt install ./fenlowe_*.deb ./fenlowe-devsim_*.deb --no-install-recommends"
in_root apt-get update -qq
in_root sh -c 'cd /tmp && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ./fenlowe_*.deb ./fenlowe-devsim_*.deb' >/dev/null
in_root dpkg-query -W fenlowe fenlowe-devsim

step "fenlowe-cli --version"
in_root fenlowe-cli --version

step "fenlowe-cli info on a demo coupler package (the build's default key)"
work=$(mktemp -d "$root/tmp/demo.XXXXXX")
head -c 4096 /dev/urandom >"$work/demo.bin"
objcopy -I binary -O ihex "$work/demo.bin" "$work/demo.ihex"
key=$(sed -n 's/^set(FENLOWE_PACKAGE_KEY "\([^"]*\)".*/\1/p' CMakeLists.txt)
{ printf '702, V1.0.0.0-V1.x.x.x, A=TRUE\r\n'; cat "$work/demo.ihex"; } >"$work/demo.txt"
head -c $(( (16 - $(stat -c %s "$work/demo.txt") % 16) % 16 )) /dev/zero >>"$work/demo.txt"
openssl enc -e -aes-128-ecb -nopad -K "$(printf %s "$key" | od -An -tx1 | tr -d ' \n')" \
  -in "$work/demo.txt" -out "$work/demo.hex"
in_root fenlowe-cli info "/tmp/$(basename "$work")/demo.hex"

step "fenlowe starts (offscreen) and runs until stopped"
status=0
in_root env QT_QPA_PLATFORM=offscreen timeout 5 fenlowe >/dev/null 2>&1 || status=$?
[ "$status" -eq 124 ] || { echo "fenlowe ended by itself with status $status" >&2; exit 1; }
echo "still running after 5 s"
step "the desktop platform plugin finds every library it needs"
plugin=$(in_root sh -c 'ls /usr/lib/*/qt*/plugins/platforms/libqxcb.so' | head -n1)
if in_root ldd "$plugin" | grep 'not found'; then exit 1; fi
echo "$plugin: all libraries found"

step "fenlowe starts under X (Xvfb, installed only now, after the check above)"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends xvfb xauth >/dev/null
status=0
in_root env QT_QPA_PLATFORM=xcb xvfb-run -a timeout 5 fenlowe >"$root/tmp/x.log" 2>&1 || status=$?
[ "$status" -eq 124 ] || { cat "$root/tmp/x.log" >&2; echo "fenlowe under Xvfb ended with status $status" >&2; exit 1; }
echo "still running after 5 s"

step "the raw-socket helper: owner, mode, capability"
helper=/usr/libexec/fenlowe/fenlowe-ecat-socket
in_root stat -c '%U:%G %a %n' "$helper"
in_root getcap "$helper"
[ "$(in_root stat -c '%U:%G %a' "$helper")" = "root:fenlowe 750" ] || exit 1
in_root getcap "$helper" | grep -q 'cap_net_raw=ep' || exit 1

step "apt purge fenlowe fenlowe-devsim"
in_root sh -c 'dpkg -L fenlowe fenlowe-devsim' | sort -u >"$work/owned"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq fenlowe fenlowe-devsim >/dev/null
left=0
while IFS= read -r path; do
  # Folders other packages share (/usr/bin, /usr/share/man/...) stay; files must go.
  if [ -e "$root$path" ] && [ ! -d "$root$path" ]; then echo "left behind: $path" >&2; left=1; fi
done <"$work/owned"
for dir in /usr/share/fenlowe /usr/libexec/fenlowe /usr/share/doc/fenlowe /usr/share/doc/fenlowe-devsim; do
  [ ! -e "$root$dir" ] || { echo "left behind: $dir" >&2; left=1; }
done
in_root dpkg-statoverride --list | grep fenlowe && { echo "statoverride left behind" >&2; left=1; }
((left == 0)) || exit 1
echo "every installed file is gone; group fenlowe: $(in_root getent group fenlowe || echo removed)"
echo "check-install: passed in $((SECONDS - start)) s"
