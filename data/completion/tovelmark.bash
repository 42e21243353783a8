# bash completion for tovelmark                           -*- shell-script -*-
#
# Commands, each command's options, the fixed words some options take, and
# the files each command reads: .tovel documents, Markdown or HTML for the
# converters, directories for check, serve, daemon and init. Needs nothing
# but bash itself.

# Adds the directories, and the files whose names end in one of the given
# extensions (ignoring letter case), that start with $1. With no extension:
# directories only. With "*": every file.
_tovelmark_paths() {
  local cur=$1 item lower ext
  shift
  compopt -o filenames 2>/dev/null
  local -a found
  mapfile -t found < <(compgen -d -- "$cur")
  COMPREPLY+=("${found[@]}")
  [ $# -eq 0 ] && return
  mapfile -t found < <(compgen -f -- "$cur")
  for item in "${found[@]}"; do
    [ -d "$item" ] && continue
    lower=${item,,}
    for ext in "$@"; do
      if [ "$ext" = "*" ] || [[ $lower == *."$ext" ]]; then
        COMPREPLY+=("$item")
        break
      fi
    done
  done
}

# Sets the candidates to the words of $1 that start with $2.
_tovelmark_words() {
  mapfile -t COMPREPLY < <(compgen -W "$1" -- "$2")
}

_tovelmark() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()

  local commands="check run render ast md from-md from-html serve daemon open stop status config init help version"
  if [ "$COMP_CWORD" -eq 1 ]; then
    if [[ $cur == -* ]]; then
      _tovelmark_words "--help -h --version" "$cur"
    else
      _tovelmark_words "$commands" "$cur"
    fi
    return 0
  fi

  # The options every command that reads documents understands.
  local document="--config --quiet --safe --allow-html"
  local server="--host --port --workers --another --restart --static --no-static --static-ext --list --no-list
    --deny-status --deny-body --redirect-status"
  local command=${COMP_WORDS[1],,} options
  case $command in
    check) options="$document --strict" ;;
    run) options="$document --strict --allow-modules --links --redirect-status" ;;
    render) options="$document --strict --allow-modules --links -o --out --full --base-url" ;;
    ast) options="$document --strict -o --out" ;;
    md) options="$document --strict --allow-modules -o --out" ;;
    from-md | from-html) options="-o --out" ;;
    serve) options="$document --allow-modules --links $server" ;;
    open) options="$document --allow-modules --links $server --no-browser --desktop --gui" ;;
    daemon) options="$document --allow-modules --socket --port --host --workers" ;;
    stop) options="--port" ;;
    config) options="--config" ;;
    init) options="--force" ;;
    help | status | version) options="" ;;
    *) return 0 ;;
  esac
  options="$options --help -h"

  # Walk the words before the cursor: an option that takes a value takes the
  # next word whatever it is; the rest are the command's arguments.
  local i word value_of="" first_argument=""
  for ((i = 2; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [ -n "$value_of" ]; then
      value_of=""
      continue
    fi
    case $word in
      --config | -o | --out | --host | --port | --socket | --workers | --links | --static | --static-ext | --list | \
        --deny-status | --deny-body | --redirect-status | --base-url)
        value_of=$word ;;
      -?*) ;;
      *) [ -z "$first_argument" ] && first_argument=$word ;;
    esac
  done

  case $value_of in
    --static) _tovelmark_words "allow deny" "$cur" ;;
    --list) _tovelmark_words "on off" "$cur" ;;
    --redirect-status) _tovelmark_words "301 302" "$cur" ;;
    --config | --links) _tovelmark_paths "$cur" json ;;
    --socket | -o | --out) _tovelmark_paths "$cur" "*" ;;
    "") ;;
    *) return 0 ;; # numbers, hosts, addresses and free text
  esac
  [ -n "$value_of" ] && return 0

  if [[ $cur == -* ]]; then
    _tovelmark_words "$options" "$cur"
    return 0
  fi

  case $command in
    check | run | render | ast | md | open | config) _tovelmark_paths "$cur" tovel ;;
    from-md) _tovelmark_paths "$cur" md markdown ;;
    from-html) _tovelmark_paths "$cur" html htm ;;
    serve | daemon | init) _tovelmark_paths "$cur" ;;
    help) [ -z "$first_argument" ] && _tovelmark_words "$commands" "$cur" ;;
  esac
  return 0
}

complete -F _tovelmark tovelmark
