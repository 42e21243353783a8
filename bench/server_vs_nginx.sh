#!/usr/bin/env bash
# Throughput of `tovelmark serve` rendering a ~20 KB document on every
# request, side by side with nginx serving the same page's HTML as a static
# file, both on 127.0.0.1 with one request per connection, measured by wrk.
# Prints requests per second, p99 latency and socket errors for each, and
# the ratio. Installs wrk and nginx from Debian when they are missing
# (scripts/deps.sh bench).
#
#   bash bench/server_vs_nginx.sh [seconds per run, default 10] [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
rounds=${2:-3}

scripts/deps.sh bench
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

cmake --preset release > /dev/null
cmake --build --preset release --target tovelmark > /dev/null
tovelmark=$PWD/build/release/tovelmark

work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-bench.XXXXXX")
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2> /dev/null && wait "$server_pid" 2> /dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2> /dev/null && wait "$nginx_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A port that nothing answers on.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then
      echo "$port"
      return
    fi
  done
}

wait_for_port() {
  for _ in $(seq 1 200); do
    (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# The document: sections of headings, inline markup, lists, a table and code,
# repeated to about 20 KB of rendered HTML.
mkdir -p "$work/site" "$work/static"
# nginx's workers run as another user when started by root.
chmod 755 "$work" "$work/static"
{
  echo "@title Throughput"
  echo "@description A document of about twenty kilobytes."
  for i in $(seq 1 17); do
    cat << EOF

:: Section $i

Plain text with {b}bold{/b}, {i}italic{/i} and {code}code{/code}, a
{link:/other|link} and an {url:https://example.org/$i|address}. More words follow
so the paragraph wraps like real prose does in a guide page of this size.

::* first item with {b}markup{/b}
::* second item
::** nested item

::table
| Name | Value | Note |
|:---|:---:|---:|
| alpha | $i | left |
| beta | $((i * 2)) | right |
::end

::code c
int section_$i(void) { return $i; }
::end
EOF
  done
} > "$work/site/doc.tovel"

server_port=$(free_port)
"$tovelmark" serve "$work/site" --port "$server_port" --quiet > /dev/null 2>&1 &
server_pid=$!
wait_for_port "$server_port"

# The same page as the server sends it, as nginx's static file.
exec 3<> "/dev/tcp/127.0.0.1/$server_port"
printf 'GET /doc HTTP/1.1\r\nHost: x\r\n\r\n' >&3
cat <&3 > "$work/reply"
exec 3>&-
sed '1,/^\r$/d' "$work/reply" > "$work/static/doc.html"
size=$(wc -c < "$work/static/doc.html")

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" << EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  types { text/html html; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/static;
  }
}
EOF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
wait_for_port "$nginx_port"

# One run of wrk: "requests/s p99 errors".
measure() {
  local out
  out=$(wrk -t2 -c32 -d"${seconds}s" --latency -H "Connection: close" "$1")
  local rps p99 errors non2xx
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<< "$out")
  p99=$(awk '$1 == "99%" {print $2}' <<< "$out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<< "$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<< "$out")
  echo "$rps $p99 ${errors:-0} ${non2xx:-0}"
}

echo "document: $(wc -c < "$work/site/doc.tovel") bytes of source, $size bytes of HTML"
echo "wrk: 2 threads, 32 connections, ${seconds} s per run, one request per connection"
for round in $(seq 1 "$rounds"); do
  read -r t_rps t_p99 t_err t_bad <<< "$(measure "http://127.0.0.1:$server_port/doc")"
  read -r n_rps n_p99 n_err n_bad <<< "$(measure "http://127.0.0.1:$nginx_port/doc.html")"
  printf 'round %d: tovelmark %9.0f req/s  p99 %-8s errors %s non-2xx %s | nginx %9.0f req/s  p99 %-8s errors %s non-2xx %s | ratio %.2f\n' \
    "$round" "$t_rps" "$t_p99" "$t_err" "$t_bad" "$n_rps" "$n_p99" "$n_err" "$n_bad" \
    "$(awk -v a="$t_rps" -v b="$n_rps" 'BEGIN {print a / b}')"
done
