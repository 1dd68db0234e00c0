# bash completion for quorvel-messages: commands, options, then the database.
_quorvel_messages() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  case $prev in
    --since | --limit) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '--since --limit -h --help -V --version' -- "$cur"))
    return
  fi
  local i operands=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --since | --limit) ((i++)) ;;
      -*) ;;
      *) ((operands++)) ;;
    esac
  done
  case $operands in
    0) COMPREPLY=($(compgen -W 'chats chat messages' -- "$cur")) ;;
    1) COMPREPLY=($(compgen -f -- "$cur")) ;;
  esac
}
complete -F _quorvel_messages quorvel-messages
