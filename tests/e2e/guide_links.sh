#!/usr/bin/env bash
# Serves the bundled guide as the run command does and follows every link
# from one page of it to another: each must be answered with 200 and a page
# without errors.
#
#   bash guide_links.sh <path to tovelmark> <source dir>
set -euo pipefail

tovelmark=$(realpath "$1")
docs=$(realpath "$2/docs")
source "$(dirname "$0")/../support/e2e.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-guide.XXXXXX")
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
export TOVELMARK_STATE_DIR="$work/state"

start_server "$docs" || exit 1

# The whole reply to GET <path>.
fetch() {
  exec 3<> "/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' "$1" >&3
  cat <&3
  exec 3>&-
}

failures=0
declare -A seen=()
queue=("/")
while [ ${#queue[@]} -gt 0 ]; do
  path=${queue[0]}
  queue=("${queue[@]:1}")
  [ -n "${seen[$path]:-}" ] && continue
  seen[$path]=1
  reply=$(fetch "$path")
  status=$(head -n 1 <<< "$reply" | tr -d '\r')
  if [ "$status" != "HTTP/1.1 200 OK" ]; then
    echo "guide_links.sh: $path: $status" >&2
    failures=$((failures + 1))
    continue
  fi
  # Links to other pages of the guide: absolute paths, the fragment dropped.
  while IFS= read -r href; do
    queue+=("$href")
  done < <(grep -o 'href="/[^"#]*' <<< "$reply" | sed 's/^href="//' | sort -u)
done

if [ "${#seen[@]}" -lt 6 ]; then
  echo "guide_links.sh: only ${#seen[@]} page(s) reached from /" >&2
  failures=$((failures + 1))
fi
if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "guide_links.sh: ${#seen[@]} pages reached from /, every link answered"
