# SPDX-License-Identifier: MIT
# bash completion for zorvane-aiff. It stands alone: bash-completion's helpers
# are used by nothing here, so it works wherever the file is sourced.

# The PCM names `zorvane-aiff record -l` prints for -D. After the card list,
# each name stands alone at the start of a line, with its description indented
# below it; headings and card lines hold spaces, and no name does.
_zorvane_aiff_devices() {
  local tool=$1 line
  [[ $tool == "~/"* ]] && tool=$HOME/${tool#"~/"}
  "$tool" record -l 2>/dev/null </dev/null | while IFS= read -r line; do
    case $line in
      '' | [[:space:]]* | *[[:space:]]* | *:) ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
}

# Adds to COMPREPLY the directories and the files whose names end, in any
# case, in one of the given extensions; every file when none does.
_zorvane_aiff_files() {
  local cur=$1 f lower ext
  shift
  local -a found=() matching=()
  local IFS=$'\n'
  found=($(compgen -f -- "$cur"))
  for f in "${found[@]}"; do
    if [[ -d $f ]]; then
      matching+=("$f")
      continue
    fi
    lower=${f,,}
    for ext in "$@"; do
      if [[ $lower == *."$ext" ]]; then
        matching+=("$f")
        break
      fi
    done
  done
  if ((${#matching[@]} == 0)); then
    matching=("${found[@]}")
  fi
  COMPREPLY+=("${matching[@]}")
  compopt -o filenames 2>/dev/null
}

_zorvane_aiff() {
  local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev= prefix=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  # "--device=hw" reaches us as three words when "=" breaks words (bash's
  # default), and as one when it does not.
  if [[ $cur == = ]]; then
    cur=
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == --*=* ]]; then
    prev=${cur%%=*}
    prefix=$prev=
    cur=${cur#*=}
  fi

  local command= ended= i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -z $command ]]; then
      [[ $word != -* ]] && command=$word
    elif [[ $word == -- ]]; then
      ended=1
    fi
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W '--help --version' -- "$cur"))
    else
      COMPREPLY=($(compgen -W 'convert info record repair help' -- "$cur"))
    fi
    return 0
  fi

  local options
  case $command in
    convert)
      options='-f --force -j --jobs -n --no-clobber -o --output -r --rate --dither --no-dither
        --normalize --gain -q --quiet -h --help'
      ;;
    info) options='--json --levels -q --quiet -h --help' ;;
    record)
      options='-D --device -d --seconds -f --force -l --list-devices -n --no-clobber -q --quiet
        -h --help'
      ;;
    repair) options='-q --quiet -h --help' ;;
    help) COMPREPLY=($(compgen -W 'convert info record repair' -- "$cur")) && return 0 ;;
    *) return 0 ;;
  esac

  if [[ -z $ended ]]; then
    case $command:$prev in
      convert:-o | convert:--output)
        local IFS=$'\n'
        COMPREPLY=($(compgen -d -P "$prefix" -- "$cur"))
        compopt -o filenames 2>/dev/null
        return 0
        ;;
      convert:-r | convert:--rate)
        COMPREPLY=($(compgen -P "$prefix" -W "11025 22050 44100" -- "$cur"))
        return 0
        ;;
      convert:--dither)
        COMPREPLY=($(compgen -P "$prefix" -W "tpdf shaped none" -- "$cur"))
        return 0
        ;;
      convert:-j | convert:--jobs)
        COMPREPLY=($(compgen -P "$prefix" -W "$(seq 1 "$(nproc 2>/dev/null || echo 1)")" -- "$cur"))
        return 0
        ;;
      record:-D | record:--device)
        local IFS=$'\n'
        COMPREPLY=($(compgen -P "$prefix" -W "$(_zorvane_aiff_devices "$tool")" -- "$cur"))
        return 0
        ;;
      record:-d | record:--seconds)
        return 0
        ;;
    esac
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$options" -- "$cur"))
      return 0
    fi
  fi

  case $command in
    convert) _zorvane_aiff_files "$cur" wav ;;
    info) _zorvane_aiff_files "$cur" wav aif aiff aifc ;;
    record | repair) _zorvane_aiff_files "$cur" aif aiff ;;
  esac
  return 0
}

complete -F _zorvane_aiff zorvane-aiff
