#!/usr/bin/env bash
# Runs the C example against a daemon on a socket file and on a free TCP
# port, both started here and always stopped.
#
#   bash clients/c/test_c_client.sh <tovelmark> <tovelmark_render>
set -euo pipefail
tovelmark=$1
client=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-c-client.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
expect() {  # expect NAME EXPECTED-EXIT EXPECTED-STDOUT EXPECTED-STDERR, after a run into $work/out, $work/err
  local name=$1 code=$2 out=$3 err=$4 got
  got=$(cat "$work/code")
  if [ "$got" != "$code" ] || [ "$(cat "$work/out")" != "$out" ] || [ "$(cat "$work/err")" != "$err" ]; then
    echo "FAIL $name: exit $got, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'" >&2
    failures=$((failures + 1))
  fi
}
run() {  # run [client arguments], standard input from $work/in
  set +e
  "$client" "$@" < "$work/in" > "$work/out" 2> "$work/err"
  echo $? > "$work/code"
  set -e
}
# Waits (bounded) for the daemon's start-up line.
start() {
  local log=$1
  shift
  "$tovelmark" daemon "$work" "$@" > "$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do
    grep -q "Tovelmark render daemon" "$log" && return 0
    sleep 0.05
  done
  echo "the daemon did not start: $(cat "$log")" >&2
  exit 1
}

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start "$work/unix.log" --socket "$work/d.sock"
start "$work/tcp.log" --port "$port"

printf 'Hello {b}C{/b}\n' > "$work/in"
run --socket "$work/d.sock"
expect "render over the socket file" 0 "<p>Hello <strong>C</strong></p>" ""
run --port "$port"
expect "render over TCP" 0 "<p>Hello <strong>C</strong></p>" ""
run --port "$port" --host localhost --op version
expect "version" 0 "3.5" ""
run --socket "$work/d.sock" --op ping
expect "ping" 0 "pong" ""

printf 'See {link:Home}.' > "$work/in"
run --socket "$work/d.sock" --links '{"Home":"/index.html"}'
expect "a link map" 0 '<p>See <a href="/index.html" class="tm-internal">Home</a>.</p>' ""
run --socket "$work/d.sock" --links '{"Home":7}'
expect "a refused link map" 2 "" "tovelmark_render: link 'Home' must be a string or null"

printf 'a {{}} b' > "$work/in"
run --port "$port"
expect "a document with errors" 1 "<p>a {{}} b</p>" ""

run --socket "$work/missing.sock"
expect "no daemon" 3 "" "tovelmark_render: cannot connect to the daemon"

[ "$failures" -eq 0 ] && echo "C client: all checks passed"
exit "$failures"
