#!/usr/bin/env bash
# A stop signal never leaves a module's programs behind: SIGINT, SIGTERM and
# SIGHUP to a command that is waiting for a module end the module's shell
# and what it started (they run in a process group of their own, out of the
# terminal's reach), and the command ends as the signal would have ended it;
# a server or a daemon stopped while a request waits for a module stops at
# once, its modules ended too.
#
#   bash interrupt.sh <path to tovelmark> <source dir>
set -euo pipefail

tovelmark=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-interrupt.XXXXXX")
source "$(dirname "$0")/../support/e2e.sh"
daemon_pid=""
cleanup() {
  stop_server
  [ -n "$daemon_pid" ] && kill -9 "$daemon_pid" 2> /dev/null || true
  # Whatever a failed check left running.
  for f in "$work"/*/*.pid; do
    [ -f "$f" ] && kill -9 "$(cat "$f")" 2> /dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" TOVELMARK_STATE_DIR="$work/state"
mkdir -p "$work/home"
# Background jobs get their signals as a terminal would give them.
set -m

failures=0
fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}
# A process that exists and is no zombie.
alive() { [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat"; }
# Waits (bounded) for a file to appear.
await_file() {
  for _ in $(seq 1 200); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  return 1
}
# Waits (bounded) until none of the pids in the files is alive.
all_gone() {
  for _ in $(seq 1 40); do
    local left=0
    for f in "$@"; do alive "$(cat "$f")" && left=1; done
    [ "$left" -eq 0 ] && return 0
    sleep 0.05
  done
  return 1
}

# Waits (bounded, 3 s) until the process has ended; 1 when it has not.
ends_soon() {
  for _ in $(seq 1 60); do
    kill -0 "$1" 2> /dev/null || return 0
    sleep 0.05
  done
  return 1
}

# A site whose module writes the pid of its shell and of a program it
# started, then waits for that program.
make_site() {
  mkdir -p "$1"
  cat > "$1/tovelmark.config.json" << JSON
{"modules_enabled": true,
 "modules": {"slow": {"command": "echo \$\$ > '$1/shell.pid'; sleep 120 & echo \$! > '$1/child.pid'; wait", "timeout_ms": 600000}}}
JSON
  printf 'before {{#slow}} after\n' > "$1/page.tovel"
}

for sig in INT TERM HUP; do
  site="$work/$sig"
  make_site "$site"
  "$tovelmark" render "$site/page.tovel" > "$site/out" 2> "$site/err" &
  pid=$!
  if ! await_file "$site/child.pid"; then
    fail "$sig: the module did not start"
    kill -9 "$pid" 2> /dev/null || true
    continue
  fi
  kill -"$sig" "$pid"
  set +e
  wait "$pid" 2> /dev/null
  rc=$?
  set -e
  expected=$((128 + $(kill -l "$sig")))
  [ "$rc" -eq "$expected" ] || fail "$sig: render ended with $rc, expected $expected (killed by the signal)"
  all_gone "$site/shell.pid" "$site/child.pid" || fail "$sig: the module's programs outlived the render"
done

# The server: a request waits for the module; the stop signal ends it.
for sig in TERM HUP; do
  site="$work/serve-$sig"
  make_site "$site"
  start_server "$site" || exit 1
  (exec 3<> "/dev/tcp/127.0.0.1/$port" && printf 'GET /page HTTP/1.1\r\n\r\n' >&3 && cat <&3 > "$site/reply") &
  client=$!
  if ! await_file "$site/child.pid"; then
    fail "serve $sig: the module did not start"
  else
    kill -"$sig" "$server_pid"
    ends_soon "$server_pid" || fail "serve $sig: the server waited for its module (still running after 3 s)"
    all_gone "$site/shell.pid" "$site/child.pid" || fail "serve $sig: the module's programs outlived the server"
    set +e
    wait "$server_pid"
    rc=$?
    set -e
    server_pid=""
    [ "$rc" -eq 0 ] || fail "serve $sig: exit $rc, expected an orderly 0"
    [ -z "$(ls -A "$TOVELMARK_STATE_DIR" 2> /dev/null)" ] || fail "serve $sig: its registry record was left behind"
  fi
  kill "$client" 2> /dev/null || true
  wait "$client" 2> /dev/null || true
  stop_server
done

# The daemon, on a socket file: a render waits for the module; the stop
# signal ends it, and the socket file goes.
for sig in INT TERM HUP; do
  site="$work/daemon-$sig"
  make_site "$site"
  sock="$site/d.sock"
  "$tovelmark" daemon "$site" --socket "$sock" --workers 2 > "$site/out" 2> "$site/err" &
  daemon_pid=$!
  for _ in $(seq 1 200); do
    grep -q '^Tovelmark render daemon' "$site/out" 2> /dev/null && break
    sleep 0.05
  done
  python3 - "$sock" > /dev/null 2>&1 << 'PY' &
import socket, struct, sys
body = open(sys.argv[1].rsplit("/", 1)[0] + "/page.tovel", "rb").read()
frame = b"TM01" + struct.pack(">I", 2) + b"{}" + struct.pack(">I", len(body)) + body
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(60)
s.connect(sys.argv[1])
s.sendall(frame)
while s.recv(65536):
    pass
PY
  client=$!
  if ! await_file "$site/child.pid"; then
    fail "daemon $sig: the module did not start: $(cat "$site/err")"
  else
    kill -"$sig" "$daemon_pid"
    ends_soon "$daemon_pid" || fail "daemon $sig: the daemon waited for its module (still running after 3 s)"
    all_gone "$site/shell.pid" "$site/child.pid" || fail "daemon $sig: the module's programs outlived the daemon"
  fi
  kill -9 "$daemon_pid" 2> /dev/null || true
  set +e
  wait "$daemon_pid"
  rc=$?
  set -e
  daemon_pid=""
  [ "$rc" -eq 0 ] || fail "daemon $sig: exit $rc, expected an orderly 0"
  [ ! -e "$sock" ] || fail "daemon $sig: the socket file was left behind"
  kill "$client" 2> /dev/null || true
  wait "$client" 2> /dev/null || true
done

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "stop signals end the programs of running modules"
