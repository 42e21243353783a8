#!/usr/bin/env bash
# Publishes the bundled guide and a fixture tree with `render <dir> -o`,
# then asks `tovelmark serve` (on the source) and nginx (on the output) for
# every document URL the server answers and compares the pages they lead to,
# apart from the two URL meta tags. nginx runs twice: with the README's
# try_files line, and with no rule at all, as a plain static host would
# serve the files. Headless Chromium then loads three published pages and
# follows a link between them. Every server is stopped by its pid.
#
#   bash render_site.sh <path to tovelmark> <source dir>
set -euo pipefail

tovelmark=$(realpath "$1")
docs=$(realpath "$2/docs")
nginx=$(command -v nginx || echo /usr/sbin/nginx)
browser=$(command -v chromium || command -v chromium-browser || true)
if [ ! -x "$nginx" ] || [ -z "$browser" ] || ! command -v curl > /dev/null; then
  echo "render_site.sh: needs nginx, chromium and curl (scripts/deps.sh test installs them)" >&2
  exit 1
fi

source "$(dirname "$0")/../support/e2e.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-render-site.XXXXXX")
# nginx reads the published files as its own unprivileged user.
chmod 755 "$work"
nginx_pid=""
stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2> /dev/null || true
    wait "$nginx_pid" 2> /dev/null || true
    nginx_pid=""
  fi
}
cleanup() {
  stop_server
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT
export TOVELMARK_STATE_DIR="$work/state"
shot_dir="$(dirname "$tovelmark")/e2e-render-site"
mkdir -p "$shot_dir"

# The fixture: nested folders, index documents, a redirect, static files the
# policy allows and denies, a hidden file, a name with a space, a listing.
fixture="$work/fixture"
mkdir -p "$fixture/nested/deep" "$fixture/files" "$fixture/templates"
cat > "$fixture/tovelmark.config.json" << 'EOF'
{"title": "Fixture", "serve": {"static_extensions": [".txt", ".css"]}}
EOF
cat > "$fixture/index.tovel" << 'EOF'
@title Fixture home

:: Fixture home

Read {link:/guide|the guide}, {link:/my%20page|the spaced page}, {link:/nested/|the nested index}
and {link:/nested/deep/page|a deep page}. The {link:/files/|files} are listed.
EOF
cat > "$fixture/guide.tovel" << 'EOF'
@title Guide
@description The guide of the fixture.

:: Guide

Back {link:/|home}; <a href="nested/deep/page">a relative link</a>.

::table
| Name | Value |
|---|---:|
| one | 1 |
::end
EOF
printf '@title Spaced page\n\nA name with a space.\n' > "$fixture/my page.tovel"
printf '@redirect /guide\n' > "$fixture/old.tovel"
printf '@title Nested\n\n{link:deep/page|Deeper}\n' > "$fixture/nested/index.tovel"
printf '@title Deep page\n\nBack to {link:/|the start}.\n' > "$fixture/nested/deep/page.tovel"
printf '@title v1.2 notes\n\nA dotted name.\n' > "$fixture/nested/v1.2.tovel"
printf 'data\n' > "$fixture/nested/deep/data.txt"
printf 'a\n' > "$fixture/files/a.txt"
printf 'body{}\n' > "$fixture/files/style.css"
printf 'denied\n' > "$fixture/files/secret.bin"
printf 'hidden\n' > "$fixture/files/.hidden.txt"
printf 'a template {{{x}}}\n' > "$fixture/templates/t.tovel"

failures=0
fail() {
  echo "render_site.sh: $*" >&2
  failures=$((failures + 1))
}

# Starts nginx on a free port with the output folder as its root; `rule` is
# the location's body. Sets nginx_port.
start_nginx() {
  local root="$1" rule="$2"
  mkdir -p "$work/nginx"
  for _ in $(seq 1 20); do
    nginx_port=$((20000 + RANDOM % 30000))
    cat > "$work/nginx/nginx.conf" << EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
    location / { $rule }
  }
}
EOF
    "$nginx" -c "$work/nginx/nginx.conf" -p "$work/nginx" 2> /dev/null &
    nginx_pid=$!
    for _ in $(seq 1 100); do
      curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && return 0
      kill -0 "$nginx_pid" 2> /dev/null || break
      sleep 0.05
    done
    stop_nginx
  done
  echo "render_site.sh: nginx did not start" >&2
  return 1
}

# The page a URL leads to: redirects followed, and the refresh of a page
# that stands for a redirect as well. Prints the body; the final URL goes to
# $work/final.
follow() {
  local url="$1" body target base
  for _ in 1 2 3 4; do
    body=$(curl -s -L --max-redirs 5 -w '\n%{url_effective}' "$url")
    url=${body##*$'\n'}
    body=${body%$'\n'*}
    target=$(grep -o '<meta http-equiv="refresh" content="0; url=[^"]*"' <<< "$body" | head -1 |
      sed 's/.*url=//; s/"$//' || true)
    if [ -z "$target" ] || ! grep -q '<title>Moved</title>' <<< "$body"; then break; fi
    if [[ "$target" == /* ]]; then
      url="${url%%://*}://$(cut -d/ -f3 <<< "$url")$target"
    else
      base=${url%/*}
      while [[ "$target" == ../* ]]; do
        base=${base%/*}
        target=${target#../}
      done
      url="$base/$target"
    fi
  done
  printf '%s\n' "$url" > "$work/final"
  printf '%s' "$body"
}

# Both pages without their URL meta tags.
strip_urls() { grep -v -e '<meta property="og:url"' -e '<meta name="tovelmark_url"' || true; }

# Every URL the server answers with a document: its own path, the name
# without .tovel where the server's search finds it, a folder's URL for an
# index document; plus the listings and a few static files.
document_urls() {
  local source="$1" rel dir name stem
  (cd "$source" && find . -mindepth 1 \( -name '.*' -o -name templates \) -prune -o \
    -type f -name '*.tovel' -print) | sed 's|^\./||' | sort | while IFS= read -r rel; do
    dir=$(dirname "$rel")
    [ "$dir" = . ] && dir="" || dir="$dir/"
    name=$(basename "$rel")
    stem=${name%.tovel}
    printf '/%s%s\n' "$dir" "$name"
    if [[ "$stem" != *.* ]] && [ ! -e "$source/$dir$stem" ]; then printf '/%s%s\n' "$dir" "$stem"; fi
    if [ "$name" = index.tovel ]; then printf '/%s\n' "$dir"; fi
  done | sed 's/ /%20/g'
}

# Compares the pages behind every URL from the server and from nginx.
compare_site() {
  local label="$1" urls="$2" served="$3" published="$4" url a b
  while IFS= read -r url; do
    a=$(follow "http://127.0.0.1:$served$url" | strip_urls)
    b=$(follow "http://127.0.0.1:$published$url" | strip_urls)
    if [ -z "$a" ]; then
      fail "$label $url: the server sent nothing"
    elif [ "$a" != "$b" ]; then
      fail "$label $url: the published page differs from the served one"
      diff <(printf '%s\n' "$a") <(printf '%s\n' "$b") | head -5 >&2 || true
    fi
  done <<< "$urls"
}

# Publishes a source folder, then compares it as above under both nginx
# configurations. Extra URLs (listings, static files) are compared too.
check_site() {
  local label="$1" source="$2" out="$3" extra="$4"
  shift 4
  "$tovelmark" render "$source" -o "$out" --quiet "$@" || {
    fail "$label: render of the folder failed"
    return
  }
  local urls
  urls="$(document_urls "$source")$extra"
  start_server "$source" "$@" || exit 1
  start_nginx "$out" 'try_files $uri $uri.html $uri/ =404;' || exit 1
  compare_site "$label (try_files)" "$urls" "$port" "$nginx_port"
  stop_nginx
  start_nginx "$out" '' || exit 1
  # A plain host finds no "guide" for /guide: the folder guide/ sends the
  # reader to guide.html.
  compare_site "$label (plain)" "$urls" "$port" "$nginx_port"
  stop_nginx
  stop_server
  echo "render_site.sh: $label: $(wc -l <<< "$urls") URLs agree"
}

check_site guide "$docs" "$work/out-guide" "" --allow-modules
check_site fixture "$fixture" "$work/out-fixture" $'\n/files/\n/nested/deep/\n/files/a.txt\n/files/style.css'

out="$work/out-fixture"
# What is never published.
for never in files/secret.bin files/.hidden.txt tovelmark.config.json templates; do
  [ -e "$out/$never" ] && fail "$never was published"
done
# /old answers with a page that sends the reader on to /guide.
grep -q '<meta http-equiv="refresh" content="0; url=/guide">' "$out/old.html" || fail "old.html sends nowhere"

# Headless Chromium on the published fixture behind the try_files rule:
# three pages without console messages, then a link followed by a click.
start_nginx "$out" 'try_files $uri $uri.html $uri/ =404;' || exit 1
base="http://127.0.0.1:$nginx_port"
check_page() {
  local name="$1" url="$2"
  shift 2
  run_browser "profile-$name" --dump-dom "$url" > "$work/$name.dom" 2> "$work/$name.log" || true
  if grep -q 'CONSOLE' "$work/$name.log"; then
    fail "$name wrote to the console: $(grep 'CONSOLE' "$work/$name.log" | head -3)"
  fi
  for text in "$@"; do
    grep -qF -- "$text" "$work/$name.dom" || fail "the DOM of $name lacks: $text"
  done
  run_browser "profile-$name-shot" --hide-scrollbars --window-size=1000,700 \
    --screenshot="$shot_dir/$name.png" "$url" > /dev/null 2>&1 || true
  [ -s "$shot_dir/$name.png" ] || fail "no screenshot of $name"
}
check_page home "$base/" '<title>Fixture home</title>' '<a href="/guide" class="tm-internal">the guide</a>'
check_page guide "$base/guide" '<title>Guide</title>' '<td style="text-align:right">1</td>'
check_page spaced "$base/my%20page" '<title>Spaced page</title>'

# A page of the site's own origin opens the home page in a frame, clicks its
# link to the guide and reports where the frame arrived.
cat > "$out/follow-link.html" << 'EOF'
<!doctype html>
<html><head><meta charset="utf-8"><title>follow</title></head><body>
<iframe id="f" src="/" width="900" height="500"></iframe>
<pre id="result">waiting</pre>
<script>
const frame = document.getElementById('f');
let clicked = false;
frame.addEventListener('load', () => {
  const page = frame.contentDocument;
  if (!clicked) {
    clicked = true;
    const link = page.querySelector('a[href="/guide"]');
    if (link) link.click(); else document.getElementById('result').textContent = 'no link';
    return;
  }
  document.getElementById('result').textContent = 'arrived at ' + page.location.pathname + ': ' + page.title;
});
</script></body></html>
EOF
run_browser profile-follow --virtual-time-budget=10000 --dump-dom "$base/follow-link.html" \
  > "$work/follow.dom" 2> "$work/follow.log" || true
grep -qF 'arrived at /guide: Guide' "$work/follow.dom" ||
  fail "following the link to the guide: $(grep -o '<pre id="result">[^<]*' "$work/follow.dom" || echo 'no result')"
grep -q 'CONSOLE' "$work/follow.log" && fail "the followed pages wrote to the console"
stop_nginx

if [ "$failures" -ne 0 ]; then
  echo "render_site.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "render_site.sh: published pages agree with the server; screenshots in $shot_dir"
