#!/usr/bin/env bash
# Checks the packages in dist/ against what they must hold: each one's file
# list against scripts/package-lists/<package>.list, and what a file list
# cannot show, the helper's owner, mode and capability, in the maintainer
# scripts and the Depends line.
set -euo pipefail
cd "$(dirname "$0")/.."
lists=scripts/package-lists
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "check-package: $*" >&2; failed=1; }

deb_of() {
  local found=(dist/"$1"_*.deb)
  [ -e "${found[0]}" ] || { echo "check-package: no dist/$1_*.deb (run scripts/package.sh)" >&2; exit 1; }
  echo "${found[0]}"
}

for list in "$lists"/*.list; do
  package=$(basename "$list" .list)
  deb=$(deb_of "$package")
  # Paths only (names may hold blanks), folders left out: a file list is what is owned.
  dpkg-deb --fsys-tarfile "$deb" | tar -tvf - | awk '$1 !~ /^d/' \
    | sed -E 's/^([^ ]+ +){5}//; s/ -> .*//; s#^\./#/#' | sort >"$work/$package.actual"
  grep -v '^#' "$list" | sed '/^$/d' | sort >"$work/$package.expected"
  if ! diff -u "$work/$package.expected" "$work/$package.actual" >"$work/$package.diff"; then
    fail "$package: files differ from $list (- expected, + in the package):"
    tail -n +3 "$work/$package.diff" | grep '^[-+]' >&2
  fi
done

deb=$(deb_of fenlowe)
dpkg-deb -e "$deb" "$work/control"
helper=/usr/libexec/fenlowe/fenlowe-ecat-socket
expect() { # file, fixed text that must stand on a line of it
  grep -qF -- "$2" "$work/control/$1" || fail "fenlowe $1 lacks: $2"
}
expect postinst "helper=$helper"
expect postinst 'addgroup --system --quiet fenlowe'
expect postinst 'dpkg-statoverride --update --add root fenlowe 0750 "$helper"'
expect postinst 'setcap cap_net_raw+ep "$helper"'
expect postrm 'dpkg-statoverride --remove "$helper"'
if grep -q cap_net_admin "$work/control/postinst"; then
  fail "fenlowe postinst grants cap_net_admin"
fi
# The helper is the one program with a capability: never a Qt program.
if grep -E 'setcap[[:space:]]+(-[a-z]+[[:space:]]+)*cap_' "$work/control/postinst" | grep -vqF 'setcap cap_net_raw+ep "$helper"'; then
  fail "fenlowe postinst gives a capability to something other than the helper"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for need in adduser libcap2-bin; do
  grep -qE "(^|, )$need( |,|$)" <<<"$depends" || fail "fenlowe Depends lacks $need: $depends"
done
# The Qt platform plugins and the SQLite driver of the Qt the programs link.
qtcore=$(grep -oE 'libqt[56]core[0-9a-z]*' <<<"$depends" | head -n1)
case "$qtcore" in
  libqt5core*) qt_needs=(libqt5gui5 libqt5sql5-sqlite) ;;
  libqt6core*) qt_needs=(libqt6gui6 libqt6sql6-sqlite) ;;
  *) fail "fenlowe Depends names no Qt core library: $depends"; qt_needs=() ;;
esac
for need in "${qt_needs[@]}"; do
  grep -qE "(^|, )$need( |,|$)" <<<"$depends" || fail "fenlowe Depends lacks $need: $depends"
done

# The manual page of fenlowe-cli names every command and option the program's
# --help shows, so a new command or option cannot be left out of it.
dpkg-deb -x "$deb" "$work/root"
cli=$work/root/usr/bin/fenlowe-cli
man=$(zcat "$work/root/usr/share/man/man1/fenlowe-cli.1.gz" | sed 's/\\-/-/g')
commands=$("$cli" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p')
[ -n "$commands" ] || fail "fenlowe-cli --help lists no commands"
for command in $commands; do
  section=$(awk -v c="$command" '/^\.S[SH]/ { on = ($0 ~ "^\\.SS \"?" c "( |\"|$)") } on' <<<"$man")
  if [ -z "$section" ]; then
    fail "fenlowe-cli.1 has no .SS section for the command '$command'"
    continue
  fi
  # The option column of each help line: "  --modbus-port, --port <P>  text".
  options=$("$cli" "$command" --help | sed -n 's/^  \(-[^<]*[^ <]\)\( <[^>]*>\)\?\(  .*\)\?$/\1/p' \
    | grep -oE -- '--[a-z0-9][a-z0-9-]*' | grep -vx -- '--help' || true)
  for option in $options; do
    grep -qE -- "(^|[^a-z0-9-])$option([^a-z0-9-]|$)" <<<"$section" \
      || fail "fenlowe-cli.1 does not name '$command $option'"
  done
done

# The desktop files and manual pages as installed, by the tools that read them.
for package in fenlowe fenlowe-devsim; do
  dpkg-deb -x "$(deb_of "$package")" "$work/all"
done
desktop-file-validate "$work/all/usr/share/applications/fenlowe.desktop" || fail "fenlowe.desktop does not validate"
appstreamcli validate --no-net --pedantic "$work/all/usr/share/metainfo/"*.metainfo.xml >"$work/appstream.log" 2>&1 \
  || { cat "$work/appstream.log" >&2; fail "the AppStream metainfo does not validate"; }
for page in "$work/all/usr/share/man/man1/"*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

if ((failed)); then
  exit 1
fi
echo "check-package: $(ls "$lists"/*.list | wc -l) packages hold exactly their listed files; helper set-up, Depends, desktop files and manual pages as expected"
