#!/bin/sh
# Test double of the power tool. Settings live in "state" beside the script
# (sleep=N low=N); every run is logged to "runs" with its arguments and
# NODE_OPTIONS when set. "fail-live" / "fail-custom" beside it make that
# read fail, "slow" holds seconds to wait before each answer, "hang" makes
# every run hang.
here=$(dirname "$0")
echo "$*${NODE_OPTIONS:+ NODE_OPTIONS=$NODE_OPTIONS}" >>"$here/runs"
[ -e "$here/hang" ] && exec sleep 60
[ -s "$here/slow" ] && sleep "$(cat "$here/slow")"
sleep=0
low=0
[ -r "$here/state" ] && . "$here/state"
case "$*" in
"-g live")
  [ -e "$here/fail-live" ] && { echo "pmset: cannot read settings" >&2; exit 1; }
  printf 'System-wide power settings:\n SleepDisabled\t\t%s\nCurrently in use:\n standby              1\n' "$sleep"
  ;;
"-g custom")
  [ -e "$here/fail-custom" ] && { echo "pmset: cannot read settings" >&2; exit 1; }
  printf 'Battery Power:\n lowpowermode         %s\n powermode            0\nAC Power:\n lowpowermode         0\n' "$low"
  ;;
"-a disablesleep 0" | "-a disablesleep 1") echo "sleep=$3 low=$low" >"$here/state" ;;
"-b lowpowermode 0" | "-b lowpowermode 1") echo "sleep=$sleep low=$3" >"$here/state" ;;
*)
  echo "pmset: unsupported arguments" >&2
  exit 2
  ;;
esac
