#!/usr/bin/env bash
# Builds the Windows programs (preset windows) and runs them under wine,
# headless, in a fresh wine prefix inside the build folder: the platform and
# unit tests, the end-to-end cases against tovelmark.exe (cases marked for
# POSIX only are skipped), a server, daemon and published-folder test on
# 127.0.0.1, and the question window and message boxes under Xvfb with
# screenshots kept in build/windows/screenshots/. Then packs the ZIP.
# scripts/test.sh runs it; it needs no standard input.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh windows

cmake --preset windows > /dev/null
cmake --build --preset windows
# The case runner is a program of this machine, and so is the program the
# published folder is compared with.
cmake --preset ci > /dev/null
cmake --build --preset ci --target case_runner tovelmark

build=$root/build/windows
wine=$(command -v wine-stable || command -v wine)
wineserver=$(command -v wineserver-stable || command -v wineserver)
# Everything wine writes stays in the build folder: its prefix, and the home
# and desktop folders it would otherwise fill (menu entries, file types).
export WINEPREFIX=$build/wine WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export HOME=$build/wine-home XDG_CONFIG_HOME=$build/wine-home/.config XDG_DATA_HOME=$build/wine-home/.local/share
export XDG_CACHE_HOME=$build/wine-home/.cache TMPDIR=$build/wine-tmp
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX" "$HOME" "$TMPDIR"
mkdir -p "$HOME" "$TMPDIR"

# The pids of the processes that run in this prefix (only ours can be read).
prefix_processes() {
  local f
  for f in /proc/[0-9]*/environ; do
    if { tr '\0' '\n' < "$f"; } 2> /dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      f=${f#/proc/}
      echo "${f%/environ}"
    fi
  done
}
# Ends this prefix's wine server and with it every program of the prefix;
# whatever still runs after a generous wait is listed and ended by pid.
stop_wine() {
  "$wineserver" -k 2> /dev/null || true
  timeout 60 "$wineserver" -w 2> /dev/null || true
  local left=""
  for _ in $(seq 1 100); do
    left=$(prefix_processes)
    [ -z "$left" ] && return 0
    sleep 0.2
  done
  echo "test-windows.sh: processes of the wine prefix left running: $left" >&2
  # shellcheck disable=SC2086
  kill -9 $left 2> /dev/null || true
  return 1
}
trap 'stop_wine || true' EXIT

started=$(date +%s)
# A fresh prefix every run. Its first start sets it up (slow on a loaded
# machine: bounded only by a limit far above any normal time); the server it
# leaves is awaited, then one server is kept up for the whole run (a wine
# start then costs a fraction of a second) and ended with it.
timeout 900 "$wine" wineboot -i > /dev/null 2>&1 || true
timeout 120 "$wineserver" -w 2> /dev/null || true
"$wineserver" -p

# The program under wine, as the case runner starts it.
cat > "$build/tovelmark-wine" << WRAP
#!/bin/sh
exec "$wine" "$build/tovelmark.exe" "\$@"
WRAP
chmod +x "$build/tovelmark-wine"

# The first program in a new prefix starts wine's own services: this start
# is not held to any case's limit.
timeout 900 "$wine" "$build/tovelmark.exe" version > /dev/null

failures=0
echo "== platform and unit tests (windows_tests.exe)"
(cd "$build" && timeout 900 "$wine" tests/windows/windows_tests.exe --gtest_brief=1) || failures=$((failures + 1))

echo "== end-to-end cases against tovelmark.exe"
# Limits three times the Linux ones: a start through wine on a busy machine.
# A case that fails is run once more and, passing then, reported as flaky:
# wine itself has been seen to end a program at its start with code 1 and no
# output when the machine was loaded.
"$root/build/ci/tests/case_runner" "$build/tovelmark-wine" tests/cases/*.case --system windows --timeout-factor 3 \
  --retries 1 ||
  failures=$((failures + 1))

echo "== server, daemon, published folder, launcher and windows"
TOVELMARK_WINE="$wine" TOVELMARK_WINESERVER="$wineserver" TOVELMARK_LINUX="$root/build/ci/tovelmark" \
  timeout 1200 bash tests/windows/windows.sh "$build" || failures=$((failures + 1))

echo "== package"
(cd "$build" && cpack -G ZIP > /dev/null && unzip -l tovelmark-*-windows-x64.zip | tail -1) || failures=$((failures + 1))

stop_wine || failures=$((failures + 1))
trap - EXIT
rm -rf "$TMPDIR"
echo "test-windows.sh: wine part took $(($(date +%s) - started)) s"
if [ "$failures" -ne 0 ]; then
  echo "test-windows.sh: $failures part(s) failed" >&2
  exit 1
fi
echo "test-windows.sh: all passed"
