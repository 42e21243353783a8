#!/usr/bin/env bash
# Holds the zsh completion to the bash one and to the program. zsh's
# completion system needs a live line editor, so the completion function runs
# here with _arguments and _describe replaced by stubs that print what they
# are given: the commands it describes, and for each command the option descriptions
# and argument descriptions it hands to _arguments. Checked: the script parses; the
# commands are those of the usage text; each command offers exactly the
# options the bash completion offers; the fixed option values and the files
# each command's argument completes.
# Usage: completion_zsh.sh <tovelmark> <source dir>
set -uo pipefail
program=$(realpath "$1")
source_dir=$(realpath "$2")
zsh_script=$source_dir/data/completion/_tovelmark
bash_script=$source_dir/data/completion/tovelmark.bash
if ! command -v zsh > /dev/null; then
  echo "completion_zsh.sh: zsh is not installed (scripts/deps.sh test installs it)" >&2
  exit 1
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

zsh -n "$zsh_script" || fail "zsh cannot parse $zsh_script"

# What the completion function passes on for `tovelmark <command> ...` in
# the given state (command: the first word; argument: after it).
zsh_descriptions() {
  zsh -f -c '
    _arguments() {
      if [[ $1 == -C ]]; then state=$stub_state; return 0; fi
      print -rl -- "$@"
    }
    _describe() { print -rl -- "${(@P)4%%:*}"; }
    source "$1" || exit 3
    words=($3)
    stub_state=$2 _tovelmark
  ' completion "$zsh_script" "$1" "${2:-}"
}
# The option names in _arguments descriptions: "(--list)--no-list[...]:..." gives --no-list.
described_options() { sed -n 's/^\(([^)]*)\)\{0,1\}\(-[a-z-]*\)[[:punct:]].*$/\2/p; s/^\(([^)]*)\)\{0,1\}\(-[a-z-]*\)$/\2/p' | LC_ALL=C sort -u; }
# What the bash completion offers after `tovelmark <command> -`.
bash_options() {
  bash --norc --noprofile -c '
    source "$1" || exit 3
    COMP_WORDS=(tovelmark "$2" -)
    COMP_CWORD=2
    _tovelmark tovelmark - "$2"
    printf "%s\n" "${COMPREPLY[@]}"
  ' completion "$bash_script" "$1" | LC_ALL=C sort -u
}

commands=$("$program" --help | sed -n 's/^  tovelmark \([^ ]*\).*/\1/p' | LC_ALL=C sort -u)
described=$(zsh_descriptions command | LC_ALL=C sort -u)
[ "$described" = "$commands" ] || fail "zsh describes the commands $(echo $described), the usage text lists $(echo $commands)"

for command in $commands; do
  descriptions=$(zsh_descriptions argument "$command")
  zsh_offered=$(described_options <<< "$descriptions")
  bash_offered=$(bash_options "$command")
  if [ "$zsh_offered" != "$bash_offered" ]; then
    fail "tovelmark $command: zsh offers $(echo $zsh_offered); bash offers $(echo $bash_offered)"
  fi
  # The fixed words of the options that take them.
  while IFS='|' read -r option words; do
    if grep -q -- "^$option\$" <<< "$zsh_offered" && ! grep -q -- "^\(([^)]*)\)\{0,1\}$option\[[^]]*\]:[^:]*:($words)\$" <<< "$descriptions"; then
      fail "tovelmark $command: zsh does not offer ($words) after $option"
    fi
  done <<< $'--static|allow deny\n--list|on off\n--redirect-status|301 302'
done

# The files each command's first argument completes.
while IFS='|' read -r command action; do
  descriptions=$(zsh_descriptions argument "$command")
  grep -qF -- "$action" <<< "$(grep '^1:' <<< "$descriptions"; grep '^\*:' <<< "$descriptions")" ||
    fail "tovelmark $command: its argument does not complete with $action: $(grep '^[1*]:' <<< "$descriptions")"
done << 'TABLE'
check|_files -g "*.(#i)tovel(-.)"
run|_files -g "*.(#i)tovel(-.)"
render|_files -g "*.(#i)tovel(-.)"
open|_files -g "*.(#i)tovel(-.)"
from-md|_files -g "*.(#i)(md|markdown)(-.)"
from-html|_files -g "*.(#i)(html|htm)(-.)"
serve|_files -/
init|_files -/
TABLE

echo "zsh completion: $failures difference(s)"
[ "$failures" -eq 0 ]
