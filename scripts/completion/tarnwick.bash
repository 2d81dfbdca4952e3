# bash completion for tarnwick
_tarnwick() {
  local cur prev words cword
  _init_completion || return
  local commands="info check at frames audio sheet formats"
  local global="--plugin --quiet --verbose --version --help"
  case "$prev" in
    --plugin) _filedir so; return ;;
    --out) _filedir -d; return ;;
    --raw) _filedir; return ;;
    --order) COMPREPLY=($(compgen -W "sequential random reverse" -- "$cur")); return ;;
    --at | --range | --seed | --block | --columns | --rows | --stream | --language) return ;;
  esac
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      --plugin) ((i++)) ;;
      -*) ;;
      *) command="${words[i]}"; break ;;
    esac
  done
  if [[ -z "$command" ]]; then
    if [[ "$cur" == -* ]]; then
      COMPREPLY=($(compgen -W "$global" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi
  local options=""
  case "$command" in
    info | check | at) options="--json" ;;
    frames) options="--at --range --order --seed --out --raw" ;;
    audio) options="--stream --language --raw --block" ;;
    sheet) options="--columns --rows" ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
  else
    _filedir '@(wmv|WMV|wma|WMA|asf|ASF|asx|ASX|wav|png|bgra|f32)'
  fi
}
complete -F _tarnwick tarnwick
