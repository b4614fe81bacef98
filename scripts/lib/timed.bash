# Sourced by the scripts. `timed NAME COMMAND...` runs COMMAND and prints how
# long it took, the processor time it and its children used, and the load
# averages at its end, so a log (CI's above all) shows where the time went
# and how busy the machine was: on a shared machine the processor time is
# the steadier figure (an idle N-core machine needs about it / N for a
# parallel step). COMMAND is a program: `set -e` does not reach into a shell
# function called this way. `report_time NAME START CPU [STATUS]` prints
# such a line for a step begun when $SECONDS was START and children_cpu CPU.
# With GUARD_TIMES naming a file, each line is also appended there (.ci/run
# prints them together at its end).
report_time() {
  local line
  line=$(printf '%-26s %5d s wall %5d s cpu   load %s' "$1" $((SECONDS - $2)) \
    $(($(children_cpu) - $3)) "$(cut -d' ' -f1-3 /proc/loadavg)")
  [ "${4:-0}" -eq 0 ] || line+="   (failed: $4)"
  echo "== time: $line" >&2
  if [ -n "${GUARD_TIMES:-}" ]; then echo "$line" >>"$GUARD_TIMES"; fi
}

# Seconds of processor time (user and system) that this shell's finished
# children used so far (from /proc: `times` in a subshell sees none of it).
children_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%d", ($14 + $15) / hz }' "/proc/$$/stat"
}

timed() {
  local name=$1 start=$SECONDS cpu status=0
  shift
  cpu=$(children_cpu)
  "$@" || status=$?
  report_time "$name" "$start" "$cpu" "$status"
  return "$status"
}
