# Sourced by the scripts that run a step in the background. A background job
# of a script ignores Ctrl-C: `stop_tree PID` stops it, and what it started.
stop_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1"); do stop_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
