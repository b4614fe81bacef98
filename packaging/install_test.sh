#!/usr/bin/env bash
# Installs the build into a staging root (DESTDIR) and checks the tree, the
# unit (systemd's own verifier), the Debian package and its maintainer
# scripts. Arguments: the build directory, then the installed paths of the
# daemon, the power tool, guardctl, the unit, the doc directory, the
# container probe's directory and the sleep drop-in directory.
set -euo pipefail
build=$1 daemon=$2 pmset=$3 guardctl=$4 unit=$5 docdir=$6 emptydir=$7 dropindir=$8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$stage cmake --install "$build" >/dev/null

# Programs: executable, root-owned, writable by root alone (a signature only
# counts in such a file).
for prog in "$daemon" "$pmset" "$guardctl"; do
  f=$stage$prog
  [ -f "$f" ] && [ -x "$f" ] || fail "$prog is not installed as a program"
  [ "$(stat -c %U:%a "$f")" = root:755 ] || fail "$prog: $(stat -c %U:%a "$f")"
done
[ "$(dirname "$daemon")" = "$(dirname "$pmset")" ] || fail "the power tool is not beside the daemon"
"$stage$daemon" --version | grep -qx '[0-9]*\.[0-9]*\.[0-9]*.*' || fail "guard --version"

[ -f "$stage$unit" ] || fail "no unit at $unit"
grep -qx "ExecStart=$daemon" "$stage$unit" || fail "the unit does not start $daemon"
for doc in README.md linux.md; do
  [ -f "$stage$docdir/$doc" ] || fail "no $doc in $docdir"
done
[ -d "$stage$emptydir" ] && [ -z "$(ls -A "$stage$emptydir")" ] || fail "no empty $emptydir"
[ "$(stat -c %U:%a "$stage$emptydir")" = root:755 ] || fail "$emptydir is not root's 0755"
[ -d "$stage$dropindir" ] || fail "no drop-in directory $dropindir"

# systemd's verifier, over a copy of the staging root that also holds the
# host's targets (the unit's default dependencies).
vroot=$work/verify
cp -a "$stage" "$vroot"
mkdir -p "$vroot/usr/lib/systemd/system" "$vroot/etc/systemd/system"
cp -a /usr/lib/systemd/system/*.target "$vroot/usr/lib/systemd/system/"
systemd-analyze verify --root="$vroot" "$(basename "$unit")" || fail "systemd-analyze verify"
systemd-analyze security --offline=true --root="$vroot" "$(basename "$unit")" | tail -n 1

# The Debian package: the same tree, and the three maintainer scripts.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/*.deb)
listing=$(dpkg-deb -c "$deb")
grep -q "\.$daemon\$" <<< "$listing" || fail "the package lacks $daemon"
grep -q "\.$unit\$" <<< "$listing" || fail "the package lacks $unit"
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do
  [ -x "$work/control/$s" ] || fail "the package has no $s"
  sh -n "$work/control/$s" || fail "$s is not valid sh"
done

# What the maintainer scripts do (deb-systemd-helper, deb-systemd-invoke)
# needs dpkg and a running systemd: scripts/system-test checks it on a booted
# machine. Here: they never call systemctl but to reload it.
for s in postinst prerm postrm; do
  if grep -v '^ *#' "$work/control/$s" | grep -E 'systemctl' | grep -qv 'daemon-reload'; then
    fail "$s calls systemctl for more than daemon-reload"
  fi
done
echo "install tree, unit and package: ok"
