#!/usr/bin/env bash
# Loads a served document, a directory listing and an error page from a
# running `tovelmark serve` in headless Chromium: no console messages, the
# icon linked, the page URL in og:url; screenshots are kept for a person to
# look at. The server is stopped by its pid on every way out.
#
#   bash server_browser.sh <path to tovelmark> <source dir>
set -euo pipefail

tovelmark=$(realpath "$1")
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "server_browser.sh: chromium is not installed (scripts/deps.sh test installs it)" >&2
  exit 1
fi

source "$(dirname "$0")/../support/e2e.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-server-browser.XXXXXX")
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
shot_dir="$(dirname "$tovelmark")/e2e-server-browser"
mkdir -p "$shot_dir" "$work/site/notes"
export TOVELMARK_STATE_DIR="$work/state"
cd "$work"

cat > site/guide.tovel << 'EOF'
@title Served guide
@description A page rendered by the server.

:: Served guide

A paragraph with {b}bold{/b} text and a {link:/notes/|link to the notes}.

::table
| Name | Value |
|---|---:|
| one | 1 |
::end
EOF
printf 'first\n' > site/notes/first.txt
printf 'second\n' > "site/notes/second note.txt"
printf ':: Broken {{\n@redirect\n' > site/broken.tovel

start_server site || exit 1
base="http://127.0.0.1:$port"

failures=0
# Loads one URL: its DOM must hold every expected text, the browser must log
# no console message, and a screenshot is taken.
check_page() {
  local name="$1" url="$2"
  shift 2
  run_browser "profile-$name" --dump-dom "$url" > "$name.dom" 2> "$name.log" || true
  if grep -q 'CONSOLE' "$name.log"; then
    echo "server_browser.sh: $name wrote to the console:" >&2
    grep 'CONSOLE' "$name.log" >&2
    failures=$((failures + 1))
  fi
  for text in "$@"; do
    if ! grep -qF -- "$text" "$name.dom"; then
      echo "server_browser.sh: the DOM of $name lacks: $text" >&2
      failures=$((failures + 1))
    fi
  done
  run_browser "profile-$name-shot" --hide-scrollbars --window-size=1000,800 \
    --screenshot="$shot_dir/$name.png" "$url" > /dev/null 2> "$name.shot.log" || true
  if [ ! -s "$shot_dir/$name.png" ]; then
    echo "server_browser.sh: no screenshot of $name" >&2
    failures=$((failures + 1))
  fi
}

icon='<link rel="icon" type="image/svg+xml" href="data:image/svg+xml;base64,PHN2Zy'
check_page document "$base/guide" "$icon" \
  "<meta property=\"og:url\" content=\"$base/guide\">" \
  "<meta name=\"tovelmark_url\" content=\"$base/guide\">" \
  '<title>Served guide</title>' '<h2 id="served-guide">Served guide</h2>' \
  '<a href="/notes/" class="tm-internal">link to the notes</a>'
check_page listing "$base/notes/" "$icon" '<title>Index of /notes/</title>' \
  '<li><a href="../">../</a></li>' '<a href="first.txt">first.txt</a>' \
  '<a href="second%20note.txt">second note.txt</a>'
check_page error "$base/broken" "$icon" '<h1>Tovelmark error</h1>' \
  '<span class="e">2:1: @redirect needs a target</span>'

# The icon by itself, large, for the person looking at the screenshots.
icon_url=$(grep -o 'data:image/svg+xml;base64,[A-Za-z0-9+/=]*' document.dom | head -1)
printf '<!doctype html><html><body style="margin:0;background:#fff"><img src="%s" width="256" height="256" alt="icon"></body></html>\n' \
  "$icon_url" > icon.html
run_browser profile-icon --hide-scrollbars --window-size=300,300 --screenshot="$shot_dir/icon.png" \
  "file://$work/icon.html" > /dev/null 2>&1 || true

if [ "$failures" -ne 0 ]; then
  echo "server_browser.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "server_browser.sh: document, listing and error page checked; screenshots in $shot_dir"
