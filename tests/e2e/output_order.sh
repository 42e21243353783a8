#!/usr/bin/env bash
# render, md and ast write their output as they make it when it cannot be
# seen mixed with the messages; the bytes are the same either way, and
# where both streams lead to one file the messages still come first.
#
#   bash output_order.sh <path to tovelmark> <source dir>
set -euo pipefail

tovelmark=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
echo '{}' > tovelmark.config.json

failures=0
fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}

# Long enough for many pieces of output; an error at the start and at the
# end, a title on the last line.
{
  echo '{{missing}}'
  echo
  for i in $(seq 1 3000); do
    printf '::h2 Part %d\n\nSome {b}text{/b} of part %d, long enough to fill the output quickly.\n\n' "$i" "$i"
  done
  echo '{{gone}}'
  echo
  echo '@title Last'
} > doc.tovel

for command in render "render --full" md ast; do
  # shellcheck disable=SC2086
  {
    set +e
    "$tovelmark" $command doc.tovel > apart.out 2> apart.err
    apart=$?
    "$tovelmark" $command doc.tovel > joined 2>&1
    joined=$?
    "$tovelmark" $command doc.tovel -o file.out > /dev/null 2> file.err
    to_file=$?
    set -e
  }
  [ "$apart" = "$joined" ] && [ "$apart" = "$to_file" ] || fail "$command: exit codes $apart $joined $to_file"
  cmp -s apart.out file.out || fail "$command: standard output differs from -o"
  cmp -s apart.err file.err || fail "$command: messages differ"
  cat apart.err apart.out | cmp -s - joined || fail "$command: in one file the messages do not come first"
done
grep -q "<title>Last</title>" < <("$tovelmark" render --full doc.tovel 2> /dev/null) || fail "page title"

# A reader that stops early: the messages are all out, then the program ends
# as the closed pipe says (or, with that signal ignored, says the write
# failed and exits 2).
set +e
"$tovelmark" render doc.tovel > /dev/null 2> render.err
"$tovelmark" render doc.tovel 2> early.err | head -c 10 > /dev/null
code=${PIPESTATUS[0]}
set -e
[ "$code" = 141 ] || fail "reader gone: exit $code"
cmp -s early.err render.err || fail "reader gone: the messages are not all there"
set +e
(
  trap '' PIPE
  "$tovelmark" render doc.tovel 2> early.err | head -c 10 > /dev/null
  exit "${PIPESTATUS[0]}"
)
code=$?
set -e
[ "$code" = 2 ] || fail "reader gone, signal ignored: exit $code"
[ "$(tail -n 1 early.err)" = "tovelmark: write failed" ] || fail "reader gone, signal ignored: $(tail -n 1 early.err)"

# A failed write of standard output is said, after the messages, and fails.
if [ -w /dev/full ]; then
  set +e
  "$tovelmark" render doc.tovel > /dev/full 2> full.err
  code=$?
  set -e
  [ "$code" = 2 ] || fail "write to a full device: exit $code"
  [ "$(tail -n 1 full.err)" = "tovelmark: write failed" ] || fail "write to a full device: $(tail -n 1 full.err)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "output order: all passed"
