# bash completion for tovra. Needs nothing but bash itself; with the
# bash-completion package it is loaded on demand from its completions
# directory, otherwise source it from ~/.bashrc.

_tovra() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local sub="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      connect | version | help)
        sub=${COMP_WORDS[i]}
        break
        ;;
    esac
  done

  COMPREPLY=()
  case $sub in
    "")
      if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-h --help -V --version' -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -W 'connect version help' -- "$cur")
      fi
      ;;
    connect)
      # "--work-dir=DIR" reaches us as three words: the option, "=", the value
      local opt=$prev
      if [[ $cur == = ]]; then
        cur=""
      elif [[ $prev == = ]]; then
        opt=${COMP_WORDS[COMP_CWORD - 2]}
      fi
      case $opt in
        --work-dir)
          compopt -o filenames 2>/dev/null
          mapfile -t COMPREPLY < <(compgen -d -- "$cur")
          return
          ;;
        --token | --url)
          return
          ;;
      esac
      local flags='--token --url --work-dir --keep-awake --no-update-check -h --help' f used
      # offer each option once
      for f in $flags; do
        used=""
        for ((i = 2; i < COMP_CWORD; i++)); do
          [[ ${COMP_WORDS[i]} == "$f" ]] && used=1
        done
        [[ -z $used && $f == "$cur"* ]] && COMPREPLY+=("$f")
      done
      ;;
    help)
      ((COMP_CWORD == i + 1)) &&
        mapfile -t COMPREPLY < <(compgen -W 'connect version help' -- "$cur")
      ;;
    version)
      [[ $cur == -* ]] && mapfile -t COMPREPLY < <(compgen -W '-h --help' -- "$cur")
      ;;
  esac
}

complete -F _tovra tovra
