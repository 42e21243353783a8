# Shared by the scripted tests that show windows (source it; it defines
# functions only). The caller sets `work` to its temporary folder and adds
# `stop_background` to its clean-up.

background_pids=()

# Under LeakSanitizer: what the font libraries keep is theirs, not a leak of
# ours.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# Ends every background process started through this file, by pid.
stop_background() {
  local p
  for p in "${background_pids[@]}"; do
    kill "$p" 2> /dev/null || true
  done
  for p in "${background_pids[@]}"; do
    wait "$p" 2> /dev/null || true
  done
  background_pids=()
}

need_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" > /dev/null; then
      echo "$0: $tool is not installed (scripts/deps.sh test installs it)" >&2
      exit 1
    fi
  done
}

# Starts an Xvfb on a display number it picks itself (so it never meets
# another one on this machine); sets `display` and `xvfb_pid`. -noreset: by
# default the server resets each time its last client leaves, and a window
# that connects during a reset (between two searches of xdotool, on a loaded
# machine) is refused with ECONNRESET.
start_xvfb() {
  local tag="$1" out="$work/display.$1"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3> "$out" 2> "$work/xvfb.$tag.log" &
  xvfb_pid=$!
  background_pids+=("$xvfb_pid")
  for _ in $(seq 1 100); do
    [ -s "$out" ] && break
    sleep 0.1
  done
  if [ ! -s "$out" ]; then
    echo "$0: Xvfb did not start:" >&2
    cat "$work/xvfb.$tag.log" >&2
    exit 1
  fi
  display=":$(head -1 "$out")"
}

# Prints the id of the visible window with exactly this name once it shows
# (at most 30 s: a loaded machine with sanitizers is slow); nothing when none
# did.
find_window() {
  local id=""
  for _ in $(seq 1 300); do
    id=$(DISPLAY="$display" xdotool search --onlyvisible --name "^$1\$" 2> /dev/null | head -1 || true)
    [ -n "$id" ] && break
    sleep 0.1
  done
  echo "$id"
}

# Waits (at most 30 s) for a background process to end; 1 when it did not,
# and then it is killed.
wait_for_end() {
  local pid="$1"
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2> /dev/null || return 0
    sleep 0.1
  done
  kill "$pid" 2> /dev/null || true
  return 1
}

# Waits (at most 30 s) for a line matching the pattern in a file; 1 when
# none came.
wait_for_line() {
  for _ in $(seq 1 300); do
    grep -q "$2" "$1" 2> /dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Sets `status` to the exit status of a background process of this shell once
# it ends (at most 30 s), or to "running" when it did not (it is killed then).
end_status() {
  status=running
  wait_for_end "$1" || return 0
  status=0
  wait "$1" 2> /dev/null || status=$?
}

# Asks a window to close the way a window manager's close box does: the
# WM_DELETE_WINDOW message of the WM_PROTOCOLS the window takes part in.
close_box() {
  DISPLAY="$display" python3 - "$1" << 'EOF'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
if not d:
    sys.exit("no display")
e = Event()
e.xclient.type = 33
e.xclient.window = int(sys.argv[1])
e.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
e.xclient.format = 32
e.xclient.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(d, int(sys.argv[1]), 0, 0, ctypes.byref(e))
x.XFlush(d)
x.XCloseDisplay(d)
EOF
}

# Saves a picture of one window; 1 when the picture holds no dark pixel at
# all (nothing was drawn on it).
screenshot() {
  local id="$1" file="$2"
  import -display "$display" -window "$id" "$file"
  local darkest
  darkest=$(convert "$file" -colorspace gray -format '%[fx:minima]' info:)
  awk -v d="$darkest" 'BEGIN { exit !(d < 0.3) }'
}
