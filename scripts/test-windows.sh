#!/usr/bin/env bash
# Builds the Windows programs (preset windows) and runs them under wine,
# headless, in a fresh wine prefix inside the build folder: the platform and
# unit tests, the end-to-end cases against tovelmark.exe (cases marked for
# POSIX only are skipped), a server and daemon smoke test on 127.0.0.1, and
# the question window and message boxes under Xvfb with screenshots kept in
# build/windows/screenshots/. Then packs the ZIP. Separate from
# scripts/test.sh: see the note at the end of README's test section.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh windows

cmake --preset windows > /dev/null
cmake --build --preset windows
# The case runner is a program of this machine.
cmake --preset ci > /dev/null
cmake --build --preset ci --target case_runner

build=$root/build/windows
wine=$(command -v wine-stable || command -v wine)
wineserver=$(command -v wineserver-stable || command -v wineserver)
export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
# A fresh prefix every run; its server stays up for the whole run (a wine
# start then costs a fraction of a second) and is ended with it.
rm -rf "$WINEPREFIX"
"$wine" wineboot -i > /dev/null 2>&1 || true
"$wineserver" -p
trap '"$wineserver" -k 2> /dev/null || true' EXIT

# The program under wine, as the case runner starts it.
cat > "$build/tovelmark-wine" << WRAP
#!/bin/sh
exec "$wine" "$build/tovelmark.exe" "\$@"
WRAP
chmod +x "$build/tovelmark-wine"

# The first program in a new prefix starts wine's own services; not timed.
"$wine" "$build/tovelmark.exe" version > /dev/null

failures=0
echo "== platform and unit tests (windows_tests.exe)"
(cd "$build" && "$wine" tests/windows/windows_tests.exe --gtest_brief=1) || failures=$((failures + 1))

echo "== end-to-end cases against tovelmark.exe"
"$root/build/ci/tests/case_runner" "$build/tovelmark-wine" tests/cases/*.case --system windows ||
  failures=$((failures + 1))

echo "== server, daemon, launcher and windows"
TOVELMARK_WINE="$wine" TOVELMARK_WINESERVER="$wineserver" bash tests/windows/windows.sh "$build" || failures=$((failures + 1))

echo "== package"
(cd "$build" && cpack -G ZIP > /dev/null && unzip -l tovelmark-*-windows-x64.zip | tail -1) || failures=$((failures + 1))

if [ "$failures" -ne 0 ]; then
  echo "test-windows.sh: $failures part(s) failed" >&2
  exit 1
fi
echo "test-windows.sh: all passed"
