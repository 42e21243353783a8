#!/usr/bin/env bash
# A daemon stopped while a render waits for a module stops at once and
# leaves nothing running: SIGINT, SIGTERM and SIGHUP end the module's shell
# and what it started, the daemon exits 0 and removes its socket file.
#
#   bash daemon_interrupt.sh <path to tovelmark> <source dir>
set -euo pipefail

tovelmark=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-daemon-interrupt.XXXXXX")
daemon_pid=""
client_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill -9 "$daemon_pid" 2> /dev/null || true
  [ -n "$client_pid" ] && kill -9 "$client_pid" 2> /dev/null || true
  # Whatever a failed check left running.
  for f in "$work"/*/*.pid; do
    [ -f "$f" ] && kill -9 "$(cat "$f")" 2> /dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" TOVELMARK_STATE_DIR="$work/state"
mkdir -p "$work/home"

failures=0
fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}
alive() { [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat"; }
await_file() {
  for _ in $(seq 1 200); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  return 1
}
all_gone() {
  for _ in $(seq 1 40); do
    local left=0
    for f in "$@"; do alive "$(cat "$f")" && left=1; done
    [ "$left" -eq 0 ] && return 0
    sleep 0.05
  done
  return 1
}

for sig in INT TERM HUP; do
  site="$work/$sig"
  mkdir -p "$site"
  cat > "$site/tovelmark.config.json" << JSON
{"modules_enabled": true,
 "modules": {"slow": {"command": "echo \$\$ > '$site/shell.pid'; sleep 120 & echo \$! > '$site/child.pid'; wait", "timeout_ms": 600000}}}
JSON
  sock="$site/d.sock"
  "$tovelmark" daemon "$site" --socket "$sock" --workers 2 > "$site/out" 2> "$site/err" &
  daemon_pid=$!
  for _ in $(seq 1 200); do
    grep -q '^Tovelmark render daemon' "$site/out" 2> /dev/null && break
    sleep 0.05
  done
  if ! grep -q '^Tovelmark render daemon' "$site/out"; then
    fail "$sig: the daemon did not start: $(cat "$site/err")"
    continue
  fi
  # One render that waits for the module; whatever answer it gets is not
  # the point.
  python3 - "$sock" > /dev/null 2>&1 << 'PY' &
import socket, struct, sys
body = b"before {{#slow}} after\n"
frame = b"TM01" + struct.pack(">I", 2) + b"{}" + struct.pack(">I", len(body)) + body
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(60)
s.connect(sys.argv[1])
s.sendall(frame)
while s.recv(65536):
    pass
PY
  client_pid=$!
  if ! await_file "$site/child.pid"; then
    fail "$sig: the module did not start"
  else
    kill -"$sig" "$daemon_pid"
    stopped=no
    for _ in $(seq 1 60); do
      kill -0 "$daemon_pid" 2> /dev/null || { stopped=yes; break; }
      sleep 0.05
    done
    [ "$stopped" = yes ] || fail "$sig: the daemon waited for its module (still running after 3 s)"
    all_gone "$site/shell.pid" "$site/child.pid" || fail "$sig: the module's programs outlived the daemon"
  fi
  kill -9 "$daemon_pid" 2> /dev/null || true
  set +e
  wait "$daemon_pid"
  rc=$?
  set -e
  daemon_pid=""
  [ "$rc" -eq 0 ] || fail "$sig: exit $rc, expected an orderly 0"
  [ ! -e "$sock" ] || fail "$sig: the socket file was left behind"
  wait "$client_pid" 2> /dev/null || true
  client_pid=""
done

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "a stopped daemon ends the programs of its running modules"
