# Shared by the scripted end-to-end tests (source it; it defines functions
# only). The caller sets `work` to its temporary folder and `tovelmark` to
# the program.

server_pid=""
port=""

# Starts `tovelmark serve <dir> [options]` on a free port and waits (bounded)
# for its start-up lines; sets `port` and `server_pid`. A busy port ends the
# server with exit code 3, and the next random port is tried. 1 when no
# server came up.
start_server() {
  local dir="$1"
  shift
  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 30000))
    "$tovelmark" serve "$dir" --port "$port" "$@" > "$work/server.out" 2> "$work/server.err" &
    server_pid=$!
    for _ in $(seq 1 200); do
      grep -q '^Page: ' "$work/server.out" 2> /dev/null && break
      kill -0 "$server_pid" 2> /dev/null || break
      sleep 0.05
    done
    grep -q '^Page: ' "$work/server.out" && return 0
    wait "$server_pid" 2> /dev/null || true
    server_pid=""
  done
  echo "the server did not start:" >&2
  cat "$work/server.out" "$work/server.err" >&2
  return 1
}

# Ends the server started above, by its pid.
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2> /dev/null || true
    wait "$server_pid" 2> /dev/null || true
    server_pid=""
  fi
}

# Runs headless Chromium with a fresh profile under $work and no network,
# bounded by a time-out. `browser` names the program.
run_browser() {
  local profile="$1"
  shift
  timeout --kill-after=5 60 "$browser" --headless --no-sandbox --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/$profile" --enable-logging=stderr --v=0 "$@"
}
