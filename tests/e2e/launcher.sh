#!/usr/bin/env bash
# tovelmark-open without a display: its messages and exit codes on standard
# error; the program beside it started with "open <file> --desktop", the path
# as one argument, in a session of its own with its standard streams on
# /dev/null, and not waited for. Then the real pair: a document opened
# through the launcher reaches the browser (a stand-in xdg-open) through a
# running server, and a server started by the launcher keeps running after
# it and is found in the registry.
#
#   bash launcher.sh <path to tovelmark> <source dir>
set -euo pipefail

tovelmark=$(realpath "$1")
launcher="$(dirname "$tovelmark")/tovelmark-open"
work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-launcher.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2> /dev/null || true; fi
  # The stand-in runs on after the launcher and writes one more file when it
  # ends; removing the folder under it would race with that.
  if [ -e "$work/record" ]; then wait_for_file "$work/ended" || true; fi
  TOVELMARK_STATE_DIR="$work/state" "$tovelmark" stop > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
unset DISPLAY WAYLAND_DISPLAY
export HOME="$work/home" TOVELMARK_STATE_DIR="$work/state"
mkdir -p "$HOME"
cd "$work"

failures=0
fail() {
  echo "launcher.sh: $*" >&2
  failures=$((failures + 1))
}
expect() {
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}
# Runs the launcher; sets `status`, `err`.
launch() {
  local program="$1"
  shift
  status=0
  "$program" "$@" > "$work/out.txt" 2> "$work/err.txt" || status=$?
  err=$(cat "$work/err.txt")
  if [ -s "$work/out.txt" ]; then fail "the launcher wrote to standard output: $(cat "$work/out.txt")"; fi
  return 0
}
wait_for_file() {
  for _ in $(seq 1 100); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# A stand-in tovelmark beside a copy of the launcher: it records its
# arguments, folder, session and standard streams, then stays a while.
mkdir -p fake
cp "$launcher" fake/
cat > fake/tovelmark << EOF
#!/bin/sh
streams=\$(for fd in 0 1 2; do printf 'fd%s:%s\n' "\$fd" "\$(readlink /proc/\$\$/fd/\$fd)"; done)
{
  printf 'arg:%s\n' "\$@"
  printf 'cwd:%s\n' "\$(pwd)"
  read -r _ _ _ _ _ sid _ < /proc/\$\$/stat
  [ "\$sid" = "\$\$" ] && echo "own session"
  printf '%s\n' "\$streams"
} > "$work/record.part"
mv "$work/record.part" "$work/record"
sleep 3
echo ended > "$work/ended"
EOF
chmod +x fake/tovelmark

launch fake/tovelmark-open
expect "no argument: exit" 2 "$status"
expect "no argument: message" "Usage: tovelmark-open <file.tovel>" "$err"

mkdir -p here
cd here
launch ../fake/tovelmark-open "my \"odd\" 'doc' é.tovel" ignored --also-ignored
cd "$work"
wait_for_file record || fail "the stand-in did not start"
[ -e ended ] && fail "the launcher waited for the program to end"
expect "launch: exit" 0 "$status"
expect "launch: nothing on standard error" "" "$err"
expected_record="arg:open
arg:my \"odd\" 'doc' é.tovel
arg:--desktop
cwd:$work/here
own session
fd0:/dev/null
fd1:/dev/null
fd2:/dev/null"
expect "launch: what the program received" "$expected_record" "$(cat record 2> /dev/null)"

chmod -x fake/tovelmark
launch fake/tovelmark-open a.tovel
expect "not executable: exit" 1 "$status"
expect "not executable: message" "Cannot start Tovelmark (error 13)." "$err"

mkdir -p lonely
cp "$launcher" lonely/
launch lonely/tovelmark-open a.tovel
expect "no tovelmark beside it: exit" 1 "$status"
expect "no tovelmark beside it: message" "Cannot start Tovelmark (error 2)." "$err"

launch lonely/tovelmark-open "$(head -c 70000 /dev/zero | tr '\0' a)"
expect "very long path: exit" 1 "$status"
expect "very long path: message" "The path to the document is too long." "$err"

# The real pair. A stand-in browser records the address it was asked to open.
mkdir -p bin site
cat > bin/xdg-open << EOF
#!/bin/sh
printf '%s\n' "\$1" > "$work/opened.part" && mv "$work/opened.part" "$work/opened"
EOF
chmod +x bin/xdg-open
export PATH="$work/bin:$PATH"
printf ':: A\n' > "site/a b.tovel"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '{"serve": {"port": %s}}\n' "$port" > site/tovelmark.config.json

# No server yet: the launcher's tovelmark starts one, which keeps running
# after the launcher has ended.
launch "$launcher" "$work/site/a b.tovel"
expect "start a server: exit" 0 "$status"
wait_for_file opened || fail "the browser was not asked to open the page"
expect "start a server: page" "http://127.0.0.1:$port/a%20b.tovel" "$(cat opened 2> /dev/null)"
listing=$("$tovelmark" status)
case "$listing" in
  "pid "*"  http://127.0.0.1:$port/  $work/site") server_pid=${listing#pid } server_pid=${server_pid%% *} ;;
  *) fail "the started server is not in the registry: $listing" ;;
esac

# A server is running: it is reused, the browser gets the page.
rm -f opened
launch "$launcher" "site/a b.tovel"
expect "reuse: exit" 0 "$status"
wait_for_file opened || fail "the browser was not asked to open the page again"
expect "reuse: page" "http://127.0.0.1:$port/a%20b.tovel" "$(cat opened 2> /dev/null)"
expect "reuse: still one server" 1 "$("$tovelmark" status | wc -l)"

if [ -n "$server_pid" ]; then
  expect "stop" "stopped server $server_pid" "$("$tovelmark" stop)"
  server_pid=""
fi

if [ "$failures" -gt 0 ]; then
  echo "launcher.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "launcher.sh: all checks passed"
