# bash completion for ostrevo-models: commands, options, built-in model ids
# (from its own --help) and files.
_ostrevo_models() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  case $prev in
    --root)
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --cacert | --server)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --builtin)
      local ids
      ids=$("${COMP_WORDS[0]}" --help 2>/dev/null |
        sed -n '/^Built-in models/,/^$/ s/^  \([^ ][^ ]*\) .*/\1/p')
      COMPREPLY=($(compgen -W "$ids" -- "$cur"))
      return
      ;;
    --memory | --idle) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '--root --cacert --builtin --json --memory --idle --show-key
      --server -h --help -V --version' -- "$cur"))
    return
  fi
  local i operands=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --root | --cacert | --builtin | --memory | --idle | --server) ((i++)) ;;
      -*) ;;
      *) ((operands++)) ;;
    esac
  done
  if ((operands == 0)); then
    COMPREPLY=($(compgen -W 'path list install installed verify uses in-use discard-partial gc
      catalog recommended serve stop' -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -F _ostrevo_models ostrevo-models
