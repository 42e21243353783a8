#!/usr/bin/env bash
# The Windows programs under wine (scripts/test-windows.sh sets up the wine
# prefix and its server): a server on 127.0.0.1 with a page, a module that
# never ends and the stop command; the daemon; the question window, the
# message box and the launcher's message under Xvfb, driven by xdotool, with
# screenshots kept in <build>/screenshots/. Every process is ended by its pid.
#
#   TOVELMARK_WINE=<wine> TOVELMARK_WINESERVER=<wineserver> bash windows.sh <build folder of the windows preset>
set -euo pipefail

build=$(realpath "$1")
wine=${TOVELMARK_WINE:-wine}
wineserver=${TOVELMARK_WINESERVER:-wineserver}
exe="$build/tovelmark.exe"
here="$(cd "$(dirname "$0")" && pwd)"
clients="$(cd "$here/../../clients/python" && pwd)"
source "$here/../support/x11.sh"
need_tools Xvfb xdotool import convert curl python3

work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-windows.XXXXXX")
cleanup() {
  stop_background
  rm -rf "$work"
}
trap cleanup EXIT
# A command that fails where no check expects it ends the script: say where.
trap 'echo "windows.sh: stopped by a failing command at line $LINENO" >&2' ERR
shots="$build/screenshots"
rm -rf "$shots"
mkdir -p "$shots"
export TOVELMARK_STATE_DIR="$work/state"
cd "$work"

failures=0
fail() {
  echo "windows.sh: $*" >&2
  failures=$((failures + 1))
}
expect() {
  local what="$1" want="$2" got="$3"
  [ "$want" = "$got" ] || fail "$what: expected '$want', got '$got'"
}
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# ---------------------------------------------------------------------------
# A server, a page with a module that never ends, status and stop.
mkdir -p "site/sub dir"
printf '@title Grüße\n\nHello from {b}Windows{/b}.\n' > "site/sub dir/page.tovel"
printf 'Before {{#forever}} after.\n' > site/slow.tovel
cat > site/tovelmark.config.json << 'JSON'
{"modules": {"forever": {"command": "ping -n 60 127.0.0.1 >nul", "timeout_ms": 1500}}}
JSON
port=$(free_port)
"$wine" "$exe" serve site --port "$port" --allow-modules > serve.out 2> serve.err &
server=$!
background_pids+=("$server")
if wait_for_line serve.out "Tovelmark server:"; then
  expect "start-up line" "Tovelmark server: http://127.0.0.1:$port/  (root: Z:$work/site)" "$(head -1 serve.out)"
  page=$(curl -s --max-time 20 "http://127.0.0.1:$port/sub%20dir/page.tovel")
  case "$page" in
    *"<title>Grüße</title>"*"Hello from <strong>Windows</strong>."*) ;;
    *) fail "the page was not served: $page" ;;
  esac
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 "http://127.0.0.1:$port/missing")
  expect "a missing page" 404 "$code"
  slow=$(curl -s --max-time 30 "http://127.0.0.1:$port/slow.tovel")
  case "$slow" in
    *"module 'forever' failed: module timed out"*) ;;
    *) fail "the module that never ends did not give way to its time limit: $slow" ;;
  esac
  sleep 1
  if ps -eo args | grep -i 'ping.exe' | grep -v grep > /dev/null; then
    fail "the module's program is still running after its time limit"
  fi
  status=$("$wine" "$exe" status 2>&1 || true)
  winpid=$(printf '%s\n' "$status" | awk '/^pid / {print $2; exit}')
  case "$status" in
    *"http://127.0.0.1:$port/"*) ;;
    *) fail "status does not list the server: $status" ;;
  esac
  stopped=$("$wine" "$exe" stop "$winpid" 2>&1 || true)
  expect "stop" "stopped server $winpid" "$stopped"
  end_status "$server"
  [ "$status" != running ] || fail "the stopped server is still running"
else
  fail "the server did not start: $(cat serve.err)"
fi

# A port that is taken: the report and exit code 3.
python3 -c 'import socket,sys,time; s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(1); print(s.getsockname()[1], flush=True); time.sleep(60)' \
  > holder.port &
holder=$!
background_pids+=("$holder")
wait_for_line holder.port '[0-9]' || fail "no port holder"
holder_port=$(head -1 holder.port)
sleep 0.5
code=0
"$wine" "$exe" serve site --port "$holder_port" > busy.out 2> busy.err || code=$?
expect "serve on a busy port" 3 "$code"
expect "busy port report" "tovelmark: cannot bind 127.0.0.1:$holder_port" "$(head -1 busy.err)"
kill "$holder" 2> /dev/null || true

# ---------------------------------------------------------------------------
# The daemon on a free 127.0.0.1 port, asked through the Python client:
# ping, version, a render and a request error; --socket refused. Ended by
# its pid.
dport=$(free_port)
"$wine" "$exe" daemon --port "$dport" > daemon.out 2> daemon.err &
daemon=$!
background_pids+=("$daemon")
if wait_for_line daemon.out "Tovelmark render daemon:"; then
  case "$(head -1 daemon.out | tr -d '\r')" in
    "Tovelmark render daemon: tcp://127.0.0.1:$dport (root: Z:$work, workers: "*")") ;;
    *) fail "daemon start-up line: $(head -1 daemon.out)" ;;
  esac
  version=$("$wine" "$exe" version 2>&1 | tr -d '\r' | head -1)
  if ! answer=$(PYTHONPATH="$clients" python3 "$here/daemon_check.py" "$dport" "$version" 2>&1); then
    fail "the daemon's answers: $answer"
  fi
else
  fail "the daemon did not start: $(cat daemon.err)"
fi
kill "$daemon" 2> /dev/null || true
end_status "$daemon"
[ "$status" != running ] || fail "the daemon is still running after kill"
code=0
err=$("$wine" "$exe" daemon --socket "$work/d.sock" 2>&1) || code=$?
expect "daemon --socket" "2: tovelmark: unix sockets are not supported on Windows; use --port" "$code: $(printf '%s' "$err" | tr -d '\r')"

# ---------------------------------------------------------------------------
# A published folder: the same tree, byte for byte, as the Linux program
# makes from the same sources; a second run replaces the output folder.
linux=${TOVELMARK_LINUX:-}
if [ -n "$linux" ]; then
  src="$work/pub src ü"
  mkdir -p "$src/notes und Grüße/deep" "$src/static files"
  printf '@title Start\r\n\r\nSee {link:notes und Grüße/Übersicht} and {b}more{/b}.\r\n' > "$src/index.tovel"
  printf '@title Übersicht\n\n# Teil ✓\n\n- eins\n- zwei\n' > "$src/notes und Grüße/Übersicht.tovel"
  printf 'Deep {i}page{/i}.\n' > "$src/notes und Grüße/deep/a b.tovel"
  head -c 5000 /dev/urandom > "$src/static files/bild ö.png"
  printf 'body { color: #333 }\r\n' > "$src/static files/site.css"
  # The same names and bytes; a folder listing may name its entries in
  # another order, as each system lists a folder in its own.
  same_trees() {
    local f
    if ! (cd "$work/linux out" && find . | sort) | diff - <(cd "$work/windows out" && find . | sort) > "$work/site.diff"; then
      fail "$1 hold other names: $(head -20 "$work/site.diff")"
      return
    fi
    while IFS= read -r f; do
      if ! cmp -s "$work/linux out/$f" "$work/windows out/$f"; then
        if grep -q '^<li><a href=' "$work/linux out/$f" &&
          diff <(sort "$work/linux out/$f") <(sort "$work/windows out/$f") > /dev/null; then
          continue
        fi
        fail "$1 differ in $f: $(diff "$work/linux out/$f" "$work/windows out/$f" | head -10)"
      fi
    done < <(cd "$work/linux out" && find . -type f)
  }
  publish() { # <label> <run...>: renders into "$work/<label> out", prints the exit code
    local label="$1"
    shift
    local code=0
    "$@" render "$src" -o "$work/$label out" > "$work/$label.stdout" 2> "$work/$label.stderr" || code=$?
    echo "$code"
  }
  expect "Linux render of the folder" 0 "$(publish linux "$linux")"
  expect "Windows render of the folder" 0 "$(publish windows "$wine" "$exe")"
  same_trees "the published folders"
  [ -f "$work/windows out/notes und Grüße/deep/a b.html" ] || fail "no page for a nested source"
  # Again over the published folder, with one page changed, one gone and one new.
  printf 'Changed.\n' > "$src/notes und Grüße/deep/a b.tovel"
  rm "$src/static files/site.css"
  printf 'New.\n' > "$src/new.tovel"
  expect "Linux render over its folder" 0 "$(publish linux "$linux")"
  expect "Windows render over its folder" 0 "$(publish windows "$wine" "$exe")"
  same_trees "the replaced folders"
  [ ! -e "$work/windows out/static files/site.css" ] || fail "a removed source stays published"
  grep -q "Changed" "$work/windows out/notes und Grüße/deep/a b.html" || fail "the changed page was not replaced"
  leftovers=$(find "$work" -maxdepth 1 -name '.*windows out*' | tr '\n' ' ')
  [ -z "$leftovers" ] || [ "$(find "$work" -maxdepth 1 -name '.*windows out*' | wc -l)" -eq "$(find "$work" -maxdepth 1 -name '.*linux out*' | wc -l)" ] ||
    fail "the Windows run leaves other folders beside its output than the Linux run: $leftovers"
else
  echo "windows.sh: no Linux program given (TOVELMARK_LINUX); published folder comparison skipped"
fi

# ---------------------------------------------------------------------------
# A configuration file found beside a document runs modules only while no
# other user may change it (wine shows the file's mode as its access list).
mkdir -p trust
printf '{"modules_enabled": true, "modules": {"m": {"command": "echo ran"}}}' > trust/tovelmark.config.json
printf 'x {{#m}} y\n' > trust/a.tovel
chmod 644 trust/tovelmark.config.json
expect "modules of the user's own file" "<p>x ran y</p>" "$(cd trust && "$wine" "$exe" render a.tovel 2>&1 | tr -d '\r')"
chmod o+w trust/tovelmark.config.json
# (exit code 1: the module call is then an error of the document)
trust=$(cd trust && "$wine" "$exe" render a.tovel 2>&1 | tr -d '\r' || true)
case "$trust" in
  *"tovelmark.config.json: modules stay disabled, other users may write it (name it with --config to trust it)"*) ;;
  *) fail "a file every user may change still runs modules: $trust" ;;
esac
[[ "$trust" != *ran* ]] || fail "the module ran from a file every user may change: $trust"

# ---------------------------------------------------------------------------
# Windows under Xvfb.
start_xvfb main
export DISPLAY="$display"
# Wine's desktop process takes the display it was started with: the prefix's
# processes (only ours) are ended so the next ones start on this display.
"$wineserver" -k 2> /dev/null || true
timeout 60 "$wineserver" -w 2> /dev/null || true
"$wineserver" -p
probe="$build/tests/windows/windows_probe.exe"
title="Tovelmark is already running"
text=$'Tovelmark is already running at http://127.0.0.1:32919/ and serves:\n  C:/site\n\nThe document you opened is in another directory:\n  C:/Users/Ann/notes/a.tovel\n\nThe running server stays as it is unless you replace it.'

# Shows the question, does what the arguments say, prints the answer.
answer_after() {
  local tag="$1"
  shift
  "$wine" "$probe" choice "$title" "$text" "Use another port" "Replace server" "Cancel" > "$work/answer" 2> /dev/null &
  local pid=$!
  background_pids+=("$pid")
  local id
  id=$(find_window "$title")
  if [ -z "$id" ]; then
    fail "$tag: the question window did not show"
    kill "$pid" 2> /dev/null || true
    echo none
    return
  fi
  sleep 1
  if [ "$tag" = escape ]; then
    screenshot "$id" "$shots/question.png" || fail "the question window is blank"
  fi
  xdotool windowactivate --sync "$id" 2> /dev/null || xdotool windowfocus "$id" 2> /dev/null || true
  "$@" "$id"
  end_status "$pid"
  tr -d '\r' < "$work/answer"
}
press() { xdotool key --window "$1" "$2"; }
escape() { xdotool key Escape; }
enter() { xdotool key Return; }
tab_enter() { xdotool key Tab && sleep 0.3 && xdotool key Return; }
back_tab_enter() { xdotool key shift+Tab && sleep 0.3 && xdotool key Return; }
click_second() {
  local x y
  eval "$(xdotool getwindowgeometry --shell "$1")"
  # The second of three buttons: x = 548 - 2*132 .. +120, y = 240 .. 272 in
  # the client area, which sits below the title bar.
  xdotool mousemove --window "$1" $((548 - 2 * 132 + 60)) $((HEIGHT - 300 + 256)) click 1
}
expect "Escape" -1 "$(answer_after escape escape)"
expect "Enter on the default button" 0 "$(answer_after enter enter)"
expect "Tab then Enter" 1 "$(answer_after tab tab_enter)"
expect "Shift+Tab then Enter" 2 "$(answer_after backtab back_tab_enter)"
expect "a click on the second button" 1 "$(answer_after click click_second)"

# A message box: no console and standard error on no file or pipe.
# Waits for the message box of a program started in the background, keeps a
# picture of it and answers it with Enter; 1 when no box showed. Sets
# `status` to the program's exit status.
answer_box() {
  local pid="$1" shot="$2" what="$3" id
  background_pids+=("$pid")
  id=$(find_window "Tovelmark")
  if [ -z "$id" ]; then
    fail "$what did not show"
    return 1
  fi
  sleep 1
  screenshot "$id" "$shots/$shot" || fail "$what is blank"
  xdotool key --window "$id" Return 2> /dev/null || true
  end_status "$pid"
}
"$wine" "$probe" message "Port 32919 is already in use. Tovelmark is serving on http://127.0.0.1:50123/ instead." \
  > "$work/message.out" 2> /dev/null < /dev/null &
if answer_box $! message.png "the message box"; then
  expect "message box" shown "$(tr -d '\r' < "$work/message.out")"
fi
# With standard error on a file, the text goes there instead.
"$wine" "$probe" message "to the file" > /dev/null 2> "$work/message.err"
expect "message to a file" "to the file" "$(tr -d '\r' < "$work/message.err")"

# The launcher with no document: its usage message box, exit code 2.
"$wine" "$build/tovelmark-open.exe" &
if answer_box $! launcher-usage.png "the launcher's message box"; then
  expect "launcher without a document" 2 "$status"
fi

# The launcher copied to a folder without tovelmark.exe: error 2, exit 1.
mkdir -p alone
cp "$build/tovelmark-open.exe" alone/
"$wine" alone/tovelmark-open.exe "some file.tovel" &
if answer_box $! launcher-missing.png "the launcher's message box"; then
  expect "launcher without tovelmark.exe" 1 "$status"
fi

if [ "$failures" -ne 0 ]; then
  echo "windows.sh: $failures failure(s)" >&2
  exit 1
fi
echo "windows.sh: all passed (screenshots in $shots)"
