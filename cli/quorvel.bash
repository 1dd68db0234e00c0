# bash completion for quorvel: its options, and the methods of the running
# app (asked with `quorvel help`; a few common ones while it is not running).
_quorvel() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  case $prev in
    -o | --output)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '-o --output -h --help -V --version' -- "$cur"))
    return
  fi
  local i operands=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -o | --output) ((i++)) ;;
      -*) ;;
      *) ((operands++)) ;;
    esac
  done
  ((operands == 0)) || return
  local methods
  methods=$("${COMP_WORDS[0]}" help 2>/dev/null |
    sed -n '/^Methods of the running app:/,$ s/^  \([^ ][^ ]*\).*/\1/p')
  COMPREPLY=($(compgen -W "${methods:-status help chats}" -- "$cur"))
}
complete -F _quorvel quorvel
