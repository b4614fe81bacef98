# bash completion for guardctl, written from its command table
_guardctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd='' i w
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if [ "$w" = -- ]; then
      _command_offset $((i + 1))
      return
    fi
    case $w in
      --end-floor|--hotspot|--low-power-floor|--pause|--pid|--scope|--session|--why) i=$((i + 1)) ;;
      -*) ;;
      *) [ -z "$cmd" ] && cmd=$w ;;
    esac
  done
  case $prev in
    --end-floor|--hotspot|--low-power-floor|--pause|--pid|--scope|--session|--why) return ;;
  esac
  local words='--json --help --version'
  case $cmd in
    '' | help) words="$words status hold extend end recover apps save-secret forget-secret help" ;;
    hold) words="$words --end-floor --low-power-floor --pause --hotspot --scope --why --pid --strict --quiet" ;;
    recover) words="$words --session" ;;
    save-secret) words="$words --scope" ;;
    forget-secret) words="$words --scope" ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}
complete -F _guardctl guardctl
