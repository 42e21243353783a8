#!/usr/bin/env bash
# Files the program writes and reads, where a case file cannot reach: an -o
# write that fails leaves the old file whole (a file size limit stands in for
# a full disk), init never writes through a link, and a pipe or a device
# named as a document, link map or configuration file is refused at once.
#
#   bash file_safety.sh <path to tovelmark> <source dir>
set -euo pipefail

tovelmark=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-files.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
export HOME="$work/home" TOVELMARK_STATE_DIR="$work/state"
mkdir -p home

failures=0
fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}
# Runs the program with a bound on its time; its exit code in $rc, its
# standard error in $err.
run() {
  set +e
  err=$(timeout 10 "$tovelmark" "$@" 2>&1 > /dev/null)
  rc=$?
  set -e
}
leftovers() { find "$1" -maxdepth 1 -name '.*.tmp' | wc -l; }

# 1. A failed -o write over the document itself: the document stays whole.
mkdir out && cd out
for i in $(seq 1 4000); do echo "Paragraph $i with {b}bold{/b} text and a {link:/x|link}."; done > big.tovel
cp big.tovel big.orig
set +e
err=$( (ulimit -f 64; "$tovelmark" render big.tovel -o big.tovel) 2>&1)
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "-o over a file size limit: exit $rc, expected 2"
[ "$err" = "tovelmark: cannot write file" ] || fail "-o over a file size limit said: $err"
cmp -s big.tovel big.orig || fail "-o over a file size limit damaged the source"
[ "$(leftovers .)" -eq 0 ] || fail "-o left a temporary file behind"
# A write that works replaces the file whole and keeps its mode.
chmod 640 big.tovel
run render big.tovel -o big.tovel
[ "$rc" -eq 0 ] || fail "-o: exit $rc ($err)"
head -c 3 big.tovel | grep -q '<p>' || fail "-o did not write the HTML"
[ "$(stat -c %a big.tovel)" = 640 ] || fail "-o changed the file's mode to $(stat -c %a big.tovel)"
# Through a link, the file behind it is written; a device is written as it is.
echo x > target.html
ln -s target.html link.html
run render big.orig -o link.html
[ -L link.html ] || fail "-o replaced the link itself"
grep -q '<p>' target.html || fail "-o did not write through the link"
run render big.orig -o /dev/null
[ "$rc" -eq 0 ] || fail "-o /dev/null: exit $rc ($err)"
cd ..

# 2. init never writes through a link, dangling or not.
mkdir init && cd init
ln -s "$work/init/elsewhere.json" tovelmark.config.json
run init
[ "$rc" -eq 1 ] || fail "init over a dangling link: exit $rc, expected 1"
[ ! -e elsewhere.json ] || fail "init wrote through a dangling link"
echo '{"keep": true}' > victim.json
ln -sf victim.json tovelmark.config.json
run init --force
[ "$rc" -eq 0 ] || fail "init --force: exit $rc ($err)"
[ "$(cat victim.json)" = '{"keep": true}' ] || fail "init --force wrote through a link"
[ -f tovelmark.config.json ] && [ ! -L tovelmark.config.json ] || fail "init --force did not replace the link by a file"
[ "$(leftovers .)" -eq 0 ] || fail "init left a temporary file behind"
cd ..

# 3. Pipes and devices are refused, never read.
mkdir pipes && cd pipes
mkfifo doc.tovel links.json
run render doc.tovel
[ "$rc" -eq 1 ] || fail "render of a pipe: exit $rc, expected 1"
[ "$err" = "doc.tovel:1:1: error: doc.tovel: not a regular file" ] || fail "render of a pipe said: $err"
echo text > page.tovel
run render page.tovel --links links.json
[ "$err" = "tovelmark: links: cannot read links.json: not a regular file" ] || fail "a pipe as link map: $err"
run render page.tovel --config /dev/zero
[ "$err" = "tovelmark: config: cannot read /dev/zero: not a regular file" ] || fail "a device as configuration: $err"
mkdir -p deep/er && mkfifo deep/tovelmark.config.json && ln -s /dev/zero deep/er/tovelmark.config.json
echo text > deep/er/page.tovel
run render deep/er/page.tovel
[ "$rc" -eq 0 ] || fail "discovery past a pipe and a device: exit $rc ($err)"
run check deep
[ "$rc" -eq 0 ] || fail "check past a pipe and a device: exit $rc ($err)"
cd ..

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "output, init and input files handled safely"
