# Sourced by the scripts. `timed NAME COMMAND...` runs COMMAND and prints how
# long it took, the processor time it and its children used, and the load
# averages at its end, so a log (CI's above all) shows where the time went
# and how busy the machine was: on a shared machine the processor time is
# the steadier figure (an idle N-core machine needs about it / N for a
# parallel step). COMMAND is a program: `set -e` does not reach into a shell
# function called this way. For a step that is not one command, `timer_start`
# and then `timer_report NAME [STATUS]`. With GUARD_TIMES naming a file, each
# line is also appended there (.ci/run prints them together at its end).

_clk_tck=$(getconf CLK_TCK)

# REPLY := seconds of processor time (user and system) that the finished
# children of this shell (or subshell) used so far. From /proc, read without
# a subshell, which would see only its own children.
children_cpu() {
  local stat
  read -r stat <"/proc/$BASHPID/stat"
  # The fields after the command name, from the state on: cutime, cstime at 13, 14.
  read -r -a stat <<<"${stat##*) }"
  REPLY=$(((stat[13] + stat[14]) / _clk_tck))
}

timer_start() {
  _timer_start=$SECONDS
  children_cpu
  _timer_cpu=$REPLY
}

timer_report() {
  local line
  children_cpu
  line=$(printf '%-26s %5d s wall %5d s cpu   load %s' "$1" $((SECONDS - _timer_start)) \
    $((REPLY - _timer_cpu)) "$(cut -d' ' -f1-3 /proc/loadavg)")
  [ "${2:-0}" -eq 0 ] || line+="   (failed: $2)"
  echo "== time: $line" >&2
  if [ -n "${GUARD_TIMES:-}" ]; then echo "$line" >>"$GUARD_TIMES"; fi
}

timed() {
  local name=$1 status=0 _timer_start _timer_cpu
  shift
  timer_start
  "$@" || status=$?
  timer_report "$name" "$status"
  return "$status"
}
