#!/usr/bin/env bash
# The question window and the message window under Xvfb, driven by xdotool:
# Escape, the close box, Enter, Tab and Shift+Tab, and a click on each button
# give their answers; bad button counts and a missing display answer -2 at
# once; a display that goes away ends the window without a hang. Then open in
# dialog mode end to end (cancel, replace the server, another port), and the
# launcher's own window. Screenshots of every window are kept in the build
# folder (e2e-dialog/) for a person to look at. Every Xvfb, server and window
# is ended by its pid.
#
#   bash dialog.sh <path to tovelmark> <source dir>
set -euo pipefail

tovelmark=$(realpath "$1")
build=$(dirname "$tovelmark")
probe="$build/tests/dialog_probe"
launcher="$build/tovelmark-open"
source "$(dirname "$0")/../support/x11.sh"
need_tools Xvfb xdotool import convert python3

work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-dialog.XXXXXX")
cleanup() {
  stop_background
  rm -rf "$work"
}
trap cleanup EXIT
shots="$build/e2e-dialog"
rm -rf "$shots"
mkdir -p "$shots"
export HOME="$work/home" TOVELMARK_STATE_DIR="$work/state"
unset USERPROFILE HOMEDRIVE HOMEPATH SystemDrive
mkdir -p "$HOME"
cd "$work"

failures=0
fail() {
  echo "dialog.sh: $*" >&2
  failures=$((failures + 1))
}
expect() {
  local what="$1" want="$2" got="$3"
  [ "$want" = "$got" ] || fail "$what: expected '$want', got '$got'"
}

start_xvfb main
export DISPLAY="$display"

conflict_title="Tovelmark is already running"
conflict_text=$'Tovelmark is already running at http://127.0.0.1:32919/ and serves:\n  /srv/site\n\nThe document you opened is in another directory:\n  /home/user/notes/a.tovel\n\nThe running server stays as it is unless you replace it.'

# Shows the three-button question with the probe in the background and does
# what the arguments say to its window; prints the probe's answer.
answer_after() {
  "$probe" choice "$conflict_title" "$conflict_text" "Use another port" "Replace server" "Cancel" \
    > "$work/answer" 2> "$work/probe.err" &
  local pid=$!
  background_pids+=("$pid")
  local id
  id=$(find_window "$conflict_title")
  if [ -z "$id" ]; then
    echo "no window ($(cat "$work/answer" "$work/probe.err" 2> /dev/null | tr '\n' ' '))"
    return
  fi
  "$@" "$id"
  if ! wait_for_end "$pid"; then
    echo "no answer"
    return
  fi
  cat "$work/answer"
}
keys() {
  local id="${*: -1}"
  xdotool windowfocus --sync "$id" key --delay 50 "${@:1:$#-1}"
}
# The buttons stand right-aligned: 120 by 32 pixels at y 240, 12 apart, the
# last one 24 pixels from the right edge of the 560 pixels wide window.
click_button() {
  local id="$2" i="$1"
  xdotool mousemove --window "$id" $((548 - (3 - i) * 132 + 60)) 256 click 1
}

expect "Escape" -1 "$(answer_after keys Escape)"
expect "close box" -1 "$(answer_after close_box)"
expect "Enter" 0 "$(answer_after keys Return)"
expect "Tab, Enter" 1 "$(answer_after keys Tab Return)"
expect "Tab, Tab, Enter" 2 "$(answer_after keys Tab Tab Return)"
expect "Tab three times wraps round" 0 "$(answer_after keys Tab Tab Tab Return)"
expect "Shift+Tab from the first button" 2 "$(answer_after keys shift+Tab Return)"
expect "Tab, Shift+Tab" 0 "$(answer_after keys Tab shift+Tab Return)"
for i in 0 1 2; do
  expect "click on button $i" "$i" "$(answer_after click_button "$i")"
done

# Bytes that are no text and control characters are drawn as replacement
# marks, not passed to the fonts.
odd=$(printf 'broken \xff\xfe\xc3 bytes, a bell \a, a tab\there, an escape \033[31m, CR LF\r\nend')
"$probe" choice "Odd" "$odd" "OK" > "$work/odd" 2> /dev/null &
odd_pid=$!
background_pids+=("$odd_pid")
id=$(find_window Odd)
if [ -n "$id" ]; then
  screenshot "$id" "$shots/odd-text.png" || fail "the window with odd text shows nothing"
  keys Escape "$id"
  wait_for_end "$odd_pid" || fail "the window with odd text did not close"
  expect "odd text" -1 "$(cat "$work/odd")"
else
  fail "no window for a message with odd bytes"
fi

# Answers without a window, at once (a hang would meet the time-out).
expect "no buttons" -2 "$(timeout 15 "$probe" choice T M || echo hung)"
expect "five buttons" -2 "$(timeout 15 "$probe" choice T M 1 2 3 4 5 || echo hung)"
expect "no DISPLAY" -2 "$(env -u DISPLAY timeout 15 "$probe" choice T M A B || echo hung)"
expect "a display nobody serves" -2 "$(DISPLAY=:4095 timeout 15 "$probe" choice T M A B || echo hung)"

# The display goes away while the question is up: -2, no hang, no crash.
saved_display="$display"
start_xvfb doomed
doomed_pid="$xvfb_pid"
DISPLAY="$display" "$probe" choice "Doomed" "The display goes away." A B > "$work/doomed" 2> "$work/doomed.err" &
doomed_probe=$!
background_pids+=("$doomed_probe")
[ -n "$(find_window Doomed)" ] || fail "the window on the second display did not show"
kill "$doomed_pid"
end_status "$doomed_probe"
expect "display gone: exit status" 0 "$status"
expect "display gone: answer" -2 "$(cat "$work/doomed")"
display="$saved_display"

# The message window: only where standard error reaches nobody.
expect "message to a file" shown "$(timeout 15 "$probe" message "Into the file." 2> "$work/message.err" || echo hung)"
expect "message text in the file" "Into the file." "$(cat "$work/message.err")"
"$probe" message "Could not open a browser. Open http://127.0.0.1:32919/notes/my%20notes.tovel" \
  > "$work/message.out" 2> /dev/null &
message_pid=$!
background_pids+=("$message_pid")
id=$(find_window Tovelmark)
if [ -z "$id" ]; then
  fail "no message window with standard error on /dev/null"
else
  screenshot "$id" "$shots/message.png" || fail "the message window shows nothing"
  keys Return "$id"
  wait_for_end "$message_pid" || fail "the message window did not close on Enter"
  expect "message window" shown "$(cat "$work/message.out")"
fi

# The same question drawn with the X server's own fonts (no Xft).
"$probe" core "$conflict_title" "$conflict_text" "Use another port" "Replace server" "Cancel" \
  > /dev/null 2>&1 &
core_pid=$!
background_pids+=("$core_pid")
id=$(find_window "$conflict_title")
if [ -n "$id" ]; then
  screenshot "$id" "$shots/conflict-core-fonts.png" || fail "the core-font window shows nothing"
  keys Escape "$id"
  wait_for_end "$core_pid" || fail "the core-font window did not close"
else
  fail "no core-font window"
fi

# ---------------------------------------------------------------------------
# open in dialog mode, end to end.

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
mkdir -p one "two words"
printf ':: B\n' > "two words/b.tovel"
port=$(free_port)
"$tovelmark" serve one --port "$port" > one.out 2> one.err &
one_pid=$!
background_pids+=("$one_pid")
wait_for_line one.out '^Page:' || fail "the first server did not start"

# Cancel: exit 1, the running server untouched.
"$tovelmark" open "two words/b.tovel" --gui --port "$port" --no-browser > open.out 2> open.err &
open_pid=$!
background_pids+=("$open_pid")
id=$(find_window "$conflict_title")
if [ -n "$id" ]; then
  screenshot "$id" "$shots/conflict.png" || fail "the conflict window shows nothing"
  keys Tab Tab Return "$id"
  end_status "$open_pid"
  expect "open, Cancel: exit" 1 "$status"
else
  fail "open --gui showed no conflict window"
fi
kill -0 "$one_pid" 2> /dev/null || fail "Cancel stopped the running server"

# Replace server: the old server ends, this process serves the port.
"$tovelmark" open "two words/b.tovel" --desktop --port "$port" --no-browser > open.out 2> open.err &
open_pid=$!
background_pids+=("$open_pid")
id=$(find_window "$conflict_title")
if [ -n "$id" ]; then
  click_button 1 "$id"
  wait_for_line open.out '^Page:' || true
  expect "Replace server: page" "Page: http://127.0.0.1:$port/b.tovel" "$(grep '^Page:' open.out || true)"
  wait_for_end "$one_pid" || fail "the replaced server still runs"
  expect "Replace server: registry" "pid $open_pid  http://127.0.0.1:$port/  $work/two words" "$("$tovelmark" status)"
else
  fail "open --desktop showed no conflict window"
fi
kill "$open_pid" 2> /dev/null || true
wait_for_end "$open_pid" || true

# A port held by another program: the second question; Cancel keeps exit 3,
# "Use another port" serves elsewhere and says so.
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("ready", flush=True); time.sleep(120)' \
  "$port" > holder.out &
holder_pid=$!
background_pids+=("$holder_pid")
wait_for_line holder.out ready || fail "the port holder did not start"
"$tovelmark" open "two words/b.tovel" --gui --port "$port" --no-browser > open.out 2> open.err &
open_pid=$!
background_pids+=("$open_pid")
id=$(find_window "Port is already in use")
if [ -n "$id" ]; then
  screenshot "$id" "$shots/port-in-use.png" || fail "the port window shows nothing"
  keys Escape "$id"
  end_status "$open_pid"
  expect "port in use, Escape: exit" 3 "$status"
else
  fail "no window for a port held by another program"
fi
"$tovelmark" open "two words/b.tovel" --gui --port "$port" --no-browser > open.out 2> open.err &
open_pid=$!
background_pids+=("$open_pid")
id=$(find_window "Port is already in use")
if [ -n "$id" ]; then
  keys Return "$id"
  wait_for_line open.out '^Page:' || true
  grep -q "^Port $port is already in use. Tovelmark is serving on http://127.0.0.1:[0-9]*/b.tovel instead.\$" open.err ||
    fail "another port: the fallback message is missing: $(cat open.err)"
  grep -q '^Page: http://127.0.0.1:[0-9]*/b.tovel$' open.out || fail "another port: no page line: $(cat open.out)"
else
  fail "no second window for a port held by another program"
fi
kill "$open_pid" 2> /dev/null || true
wait_for_end "$open_pid" || true

# ---------------------------------------------------------------------------
# The launcher's own window: a copy of it with no tovelmark beside it.

mkdir -p lonely
cp "$launcher" lonely/
lonely/tovelmark-open "$work/two words/b.tovel" > launcher.out 2> launcher.err &
launcher_pid=$!
background_pids+=("$launcher_pid")
id=$(find_window Tovelmark)
if [ -n "$id" ]; then
  screenshot "$id" "$shots/launcher-error.png" || fail "the launcher's window shows nothing"
  close_box "$id"
  end_status "$launcher_pid"
  expect "launcher without tovelmark: exit" 1 "$status"
  expect "launcher: nothing on standard error" "" "$(cat launcher.err)"
else
  fail "the launcher showed no window"
fi

if [ "$failures" -gt 0 ]; then
  echo "dialog.sh: $failures check(s) failed; screenshots in $shots" >&2
  exit 1
fi
echo "dialog.sh: all checks passed; screenshots in $shots"
