#!/bin/sh
# Stands in for NetworkManager's tool: answers from files beside this copy
# and records every argument list.
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/args.log"
case "$*" in
  *"device status"*) cat "$dir/devices" 2>/dev/null ;;
  *"ACTIVE,SSID"*) cat "$dir/active" 2>/dev/null ;;
  *"SSID,BSSID"*) cat "$dir/scan" 2>/dev/null ;;
  *"wifi connect"*)
    IFS= read -r pw || exit 3
    printf '%s' "$pw" > "$dir/password"
    [ "$pw" = "$(cat "$dir/expect")" ] || exit 4 ;;
  *) exit 2 ;;
esac
