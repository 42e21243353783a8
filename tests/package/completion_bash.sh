#!/usr/bin/env bash
# Drives the bash completion of tovelmark as bash does (COMP_WORDS,
# COMP_CWORD, then the function that `complete -p tovelmark` names) for a
# table of partial command lines in a folder of fixture files, and compares
# COMPREPLY. Then holds the completion to the program: the commands of the
# usage text, every option of each command's help text, and no option that
# the option loop does not accept.
# Usage: completion_bash.sh <tovelmark> <source dir> [completion script]
set -uo pipefail
program=$(realpath "$1")
source_dir=$(realpath "$2")
script=$(realpath "${3:-$source_dir/data/completion/tovelmark.bash}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir -p docs/sub site/assets empty
touch a.tovel 'my notes.tovel' notes.md README.MARKDOWN page.html page.htm UPPER.HTML other.txt conf.json \
  docs/inner.tovel docs/sub/deep.tovel site/index.tovel

# Completes each line read on standard input in one bash: the line is split
# at blanks (a trailing blank leaves an empty word under the cursor); prints
# one line per input line, the sorted candidates joined by "|".
complete_lines() {
  bash --norc --noprofile -c '
    source "$1" || exit 3
    registration=$(complete -p tovelmark) || exit 4
    function=${registration#*-F }
    function=${function%% *}
    while IFS= read -r line; do
      read -r -a COMP_WORDS <<<"$line"
      [[ $line == *" " ]] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMP_LINE=$line
      COMP_POINT=${#line}
      COMPREPLY=()
      "$function" tovelmark "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
      printf "%s\n" "${COMPREPLY[@]}" | sed "/^$/d" | LC_ALL=C sort | paste -sd "|"
    done
  ' completion "$script"
}

failures=0
cases=0
# Runs the table of "line|expected" rows on standard input.
check_table() {
  local -a lines expected got
  local row
  while IFS= read -r row; do
    [ -z "$row" ] && continue
    lines+=("${row%%|*}")
    expected+=("${row#*|}")
  done
  mapfile -t got < <(printf '%s\n' "${lines[@]}" | complete_lines)
  local i
  for i in "${!lines[@]}"; do
    cases=$((cases + 1))
    if [ "${got[i]-}" != "${expected[i]}" ]; then
      echo "FAIL: '${lines[i]}'"
      echo "  expected: ${expected[i]}"
      echo "  got:      ${got[i]-}"
      failures=$((failures + 1))
    fi
  done
}

commands="ast|check|config|daemon|from-html|from-md|help|init|md|open|render|run|serve|status|stop|version"
# line | expected candidates
check_table <<TABLE
tovelmark re|render
tovelmark from-|from-html|from-md
tovelmark --v|--version
tovelmark -|--help|--version|-h
tovelmark x|
tovelmark serve --st|--static|--static-ext
tovelmark serve --static |allow|deny
tovelmark serve --static d|deny
tovelmark open --list |off|on
tovelmark run --redirect-status |301|302
tovelmark serve --workers |
tovelmark serve --port 80|
tovelmark stop --|--help|--port
tovelmark daemon --so|--socket
tovelmark from-md -|--help|--out|-h|-o
tovelmark RENDER --fu|--full
tovelmark open --no|--no-browser|--no-list|--no-static
tovelmark check |a.tovel|docs|empty|my notes.tovel|site
tovelmark check docs/|docs/inner.tovel|docs/sub
tovelmark render s|site
tovelmark ast my|my notes.tovel
tovelmark from-md |README.MARKDOWN|docs|empty|notes.md|site
tovelmark from-html |UPPER.HTML|docs|empty|page.htm|page.html|site
tovelmark serve |docs|empty|site
tovelmark serve --deny-body --static |docs|empty|site
tovelmark init e|empty
tovelmark render a.tovel -o n|notes.md
tovelmark render --config |conf.json|docs|empty|site
tovelmark daemon --socket o|other.txt
tovelmark status |
tovelmark help render |
tovelmark |$commands
tovelmark help |$commands
TABLE

# The completion against the program.
usage=$("$program" --help)
usage_commands=$(printf '%s\n' "$usage" | sed -n 's/^  tovelmark \([^ ]*\).*/\1/p' | LC_ALL=C sort -u | paste -sd "|")
if [ "$usage_commands" != "$commands" ]; then
  echo "FAIL: the usage text lists the commands $usage_commands, the completion $commands"
  failures=$((failures + 1))
fi
option_names() { grep -oP '(?<![\w-])(-o|-h|--[a-z][a-z0-9-]*)(?![\w-])' | LC_ALL=C sort -u; }
accepted=$(grep -oP '\b(word_)?is\(\w+(\[\w+\])?, "\K-[^"]+' "$source_dir/src/cli/cli.cc" | LC_ALL=C sort -u)
if ! grep -qx -- --static <<<"$accepted"; then
  echo "FAIL: could not read the option loop of src/cli/cli.cc"
  failures=$((failures + 1))
fi
IFS='|' read -r -a command_list <<<"$commands"
mapfile -t offered_list < <(printf 'tovelmark %s -\n' "${command_list[@]}" | complete_lines)
for index in "${!command_list[@]}"; do
  command=${command_list[index]}
  offered=$(tr '|' '\n' <<< "${offered_list[index]-}" | LC_ALL=C sort -u)
  helped=$("$program" help "$command" | option_names)
  missing=$(LC_ALL=C comm -23 <(printf '%s\n' "$helped" | sed '/^$/d') <(printf '%s\n' "$offered"))
  unknown=$(LC_ALL=C comm -23 <(printf '%s\n' "$offered" | sed '/^$/d') <(printf '%s\n' "$accepted"))
  if [ -n "$missing" ]; then
    echo "FAIL: 'tovelmark $command -' does not offer $(echo $missing) from 'tovelmark help $command'"
    failures=$((failures + 1))
  fi
  if [ -n "$unknown" ]; then
    echo "FAIL: 'tovelmark $command -' offers $(echo $unknown), which the program does not accept"
    failures=$((failures + 1))
  fi
  cases=$((cases + 1))
done

echo "bash completion: $((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
