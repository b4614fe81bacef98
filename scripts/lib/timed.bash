# Sourced by the scripts. `timed NAME COMMAND...` runs COMMAND and prints how
# long it took beside the load averages at its end, so a log (CI's above all)
# shows where the time went and how busy the machine was. COMMAND is a
# program: `set -e` does not reach into a shell function called this way.
# `report_time NAME START` prints the same line for a step begun at $SECONDS
# START. With GUARD_TIMES naming a file, each line is also appended there
# (.ci/run prints them together at its end).
report_time() {
  local line
  line=$(printf '%-26s %5d s   load %s' "$1" $((SECONDS - $2)) "$(cut -d' ' -f1-3 /proc/loadavg)")
  [ "${3:-0}" -eq 0 ] || line+="   (failed: $3)"
  echo "== time: $line" >&2
  if [ -n "${GUARD_TIMES:-}" ]; then echo "$line" >>"$GUARD_TIMES"; fi
}

timed() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  report_time "$name" "$start" "$status"
  return "$status"
}
