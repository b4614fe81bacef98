#!/usr/bin/env bash
# Follows the README's "Install on a Linux machine" commands word for word in
# the checkout, installing into a staging root instead of the machine: `sudo`
# is dropped, `cmake --install` gets DESTDIR, and systemctl works on the
# staging root (no service manager runs it here, so daemon-reload has nothing
# to do and `enable --now` can only enable). The build is the checkout's own
# build-system/, the one scripts/package and scripts/system-test use, so the
# system build is made once. Arguments: the checkout, a scratch directory
# (emptied first).
set -euo pipefail
src=$(cd "$1" && pwd) work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
stage=$work/stage

commands=$(awk '/<!-- install-commands -->/{on=1; next} /<!-- \/install-commands -->/{on=0}
               on && !/^```/' "$src/README.md")
[ -n "$commands" ] || fail "README has no install commands"

cd "$src"
while IFS= read -r line; do
  [ -n "$line" ] || continue
  cmd=${line#sudo }
  echo "+ $line"
  case "$cmd" in
    "cmake --install "*) DESTDIR=$stage eval "$cmd" >/dev/null ;;
    "systemctl daemon-reload") ;;
    "systemctl enable --now "*) systemctl --root="$stage" enable "${cmd#systemctl enable --now }" ;;
    systemctl*) fail "no staging form for: $line" ;;
    *) eval "$cmd" >/dev/null ;;
  esac
done <<< "$commands"

[ -x "$stage/usr/libexec/guard/guard" ] || fail "no daemon"
[ -x "$stage/usr/libexec/guard/pmset" ] || fail "no power tool"
[ -x "$stage/usr/bin/guardctl" ] || fail "no guardctl"
version=$("$stage/usr/libexec/guard/guard" --version)
case "$version" in *-pre.*) ;; *) fail "the system build's version $version starts no lease" ;; esac
link=$stage/etc/systemd/system/multi-user.target.wants/guard.service
[ "$(readlink "$link")" = /usr/lib/systemd/system/guard.service ] || fail "guard.service is not enabled"
[ -f "$stage/usr/lib/systemd/system/guard.service" ] || fail "no unit"
echo "README install commands: ok ($version)"
