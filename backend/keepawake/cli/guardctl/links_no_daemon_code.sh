#!/bin/sh
# Fails when a client program carries code of the daemon: its service, the
# engine, the journal, the host or the machine probes. Usage: $0 PROGRAM...
set -eu
status=0
for program in "$@"; do
  found=$(nm -C --defined-only "$program" | grep -E \
    'keepawake::(engine|host|daemon|faults)::|quorGuard(Serve|Dispatch|Notify|Tick|Disconnect|WatchLid)\b' \
    || true)
  if [ -n "$found" ]; then
    echo "$program carries daemon code:" >&2
    echo "$found" | head -n 20 >&2
    status=1
  fi
done
exit $status
