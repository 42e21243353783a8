#!/usr/bin/env bash
# tovelmark side by side with two Markdown renderers, md4c (the fastest
# widely used one) and cmark (the common reference), on the same text.
#
#  1. Whole commands on a corpus of at least 10 MB of real Markdown
#     documentation found on this machine (whole files, in path order),
#     converted once with `tovelmark from-md`: md4c's driver and `cmark` on
#     the Markdown, `tovelmark render`, `render --full` and `md` on the
#     converted text, interleaved round by round. CPU (user + system), wall
#     and peak RSS, medians, and the ratios against md4c of the same round.
#  2. One page of about 17 KB parsed and rendered in process, many times:
#     md4c, cmark and tovelmark (doc_parse_text + render_html).
#  3. Start-up: each program on an 80-byte document against /bin/true.
#  4. Peak memory on hostile shapes of SHAPE_MB megabytes for render, md,
#     ast, check and the converters.
#
# Ratios only mean something within one run: the machine is shared.
# Installs the peers from Debian when they are missing (scripts/deps.sh bench).
# Every figure is the system's own accounting of the finished process
# (bench/peers/rusage.c: wait4's user and system time and peak RSS).
#
#   bash bench/peers.sh [rounds, default 5]
# Environment: CORPUS_MB (default 10), SHAPE_MB (default 10, 0 skips the
# shapes), PAGE_RUNS (default 2000), START_RUNS (default 200),
# PEERS_KEEP=dir keeps the corpus, sources and outputs in dir.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
corpus_mb=${CORPUS_MB:-10}
shape_mb=${SHAPE_MB:-10}
page_runs=${PAGE_RUNS:-2000}
start_runs=${START_RUNS:-200}

scripts/deps.sh bench
export LC_ALL=C

cmake --preset release > /dev/null
cmake --build --preset release --target tovelmark tovelmark_page > /dev/null
tovelmark=$PWD/build/release/tovelmark
page=$PWD/build/release/bench/tovelmark_page

if [ -n "${PEERS_KEEP:-}" ]; then
  work=$PEERS_KEEP
  mkdir -p "$work"
  trap 'true' EXIT
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-peers.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
# An empty configuration beside every document: nothing above it is read.
echo '{}' > "$work/tovelmark.config.json"

cc -O2 -o "$work/md4c_driver" bench/peers/md4c_driver.c -lmd4c-html -lmd4c
cc -O2 -o "$work/cmark_driver" bench/peers/cmark_driver.c -lcmark
cc -O2 -o "$work/rusage" bench/peers/rusage.c
ru=$work/rusage
md4c=$work/md4c_driver
cmark_bin=$(command -v cmark)

# ---------------------------------------------------------------------------
# The corpus: Markdown files shipped with the installed packages, whole, in
# path order, the shared documentation first; the list is walked again from
# the start when it holds less than the size asked for.
sources=$work/sources.txt
{
  find /usr/share/doc -type f \( -name '*.md' -o -name '*.md.gz' -o -name '*.markdown' \) -size +0 2> /dev/null | sort
  find /usr/share /usr/lib -path /usr/share/doc -prune -o -type f \( -name '*.md' -o -name '*.md.gz' -o -name '*.markdown' \) -size +0 -print 2> /dev/null | sort
} > "$work/candidates.txt"
if [ ! -s "$work/candidates.txt" ]; then
  echo "peers: no Markdown documentation found under /usr/share or /usr/lib" >&2
  exit 1
fi
want=$((corpus_mb * 1024 * 1024))
: > "$work/corpus.md"
: > "$sources"
size=0
while [ "$size" -lt "$want" ]; do
  while IFS= read -r file; do
    case $file in
      *.gz) gzip -dc -- "$file" > "$work/one.md" 2> /dev/null || continue ;;
      *) cat -- "$file" > "$work/one.md" 2> /dev/null || continue ;;
    esac
    # Files apart, so no construct runs from one into the next.
    printf '\n\n' >> "$work/one.md"
    cat "$work/one.md" >> "$work/corpus.md"
    echo "$file" >> "$sources"
    size=$(stat -c %s "$work/corpus.md")
    [ "$size" -ge "$want" ] && break
  done < "$work/candidates.txt"
done
"$tovelmark" from-md "$work/corpus.md" -o "$work/corpus.tovel"
md_bytes=$(stat -c %s "$work/corpus.md")
tovel_bytes=$(stat -c %s "$work/corpus.tovel")

echo "== corpus"
echo "files: $(wc -l < "$sources") ($(sort -u "$sources" | wc -l) distinct), first: $(head -1 "$sources"), last: $(tail -1 "$sources")"
echo "markdown: $md_bytes bytes, sha256 $(sha256sum < "$work/corpus.md" | cut -c1-64)"
echo "converted: $tovel_bytes bytes, sha256 $(sha256sum < "$work/corpus.tovel" | cut -c1-64)"
echo "sources list: sha256 $(sha256sum < "$sources" | cut -c1-64)${PEERS_KEEP:+ (kept in $sources)}"

# ---------------------------------------------------------------------------
# The median of a[1..n] (sorts a), for the summaries below.
awk_median='function median(a, n,   i, j, t) {
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
'

# One measured run: appends "label user sys wall peak_kb" to $results.
results=$work/results.txt
: > "$results"
measure() {
  local label=$1
  shift
  : > "$work/time.txt"
  "$ru" "$work/time.txt" "$@"
  echo "$label $(tail -1 "$work/time.txt")" >> "$results"
}

# Medians per label, and the median of the round-by-round ratios to $base.
summarise() {
  local base=$1 input=$2
  awk -v base="$base" -v input="$input" "$awk_median"'
    {
      l = $1; if (!(l in n)) order[++labels] = l
      k = ++n[l]; cpu[l, k] = $2 + $3; usr[l, k] = $2; sys[l, k] = $3; wall[l, k] = $4; rss[l, k] = $5
    }
    END {
      printf "%-16s %9s %9s %9s %9s %10s %8s %9s %9s %9s\n", "command", "user s", "sys s", "cpu s", "wall s", "peak MB", "peak/in", "cpu/md4c", "wall/md4c", "peak/md4c"
      for (i = 1; i <= labels; i++) {
        l = order[i]; m = n[l]
        for (k = 1; k <= m; k++) { a1[k] = usr[l, k]; a2[k] = sys[l, k]; a3[k] = cpu[l, k]; a4[k] = wall[l, k]; a5[k] = rss[l, k] }
        u = median(a1, m); s = median(a2, m); c = median(a3, m); w = median(a4, m); r = median(a5, m)
        for (k = 1; k <= m; k++) {
          b1[k] = cpu[base, k] > 0 ? cpu[l, k] / cpu[base, k] : 0
          b2[k] = wall[base, k] > 0 ? wall[l, k] / wall[base, k] : 0
          b3[k] = rss[base, k] > 0 ? rss[l, k] / rss[base, k] : 0
        }
        printf "%-16s %9.4f %9.4f %9.4f %9.4f %10.1f %8.2f %9.2f %9.2f %9.2f\n", l, u, s, c, w, r / 1024, r * 1024 / input, median(b1, m), median(b2, m), median(b3, m)
      }
    }' "$results"
}

echo
echo "== whole commands, $rounds interleaved rounds (medians; ratios are medians of each round's ratio; peak/in: peak RSS over the input size)"
for _ in $(seq 1 "$rounds"); do
  measure md4c "$md4c" "$work/corpus.md"
  measure cmark "$cmark_bin" "$work/corpus.md"
  measure render "$tovelmark" render "$work/corpus.tovel"
  measure render--full "$tovelmark" render --full "$work/corpus.tovel"
  measure md "$tovelmark" md "$work/corpus.tovel"
done
summarise md4c "$md_bytes"
echo "(md4c and cmark read the Markdown, $md_bytes bytes; tovelmark the converted text, $tovel_bytes bytes; peak/in of tovelmark against the converted size: $(awk -v t="$tovel_bytes" '$1 == "render" { r = $5 } END { printf "%.2f", r * 1024 / t }' "$results") for the last render)"

# ---------------------------------------------------------------------------
# One page of about 17 KB: the first corpus file of 15 to 19 KB.
page_md=""
while IFS= read -r file; do
  case $file in *.gz) continue ;; esac
  bytes=$(stat -c %s "$file")
  if [ "$bytes" -ge 15000 ] && [ "$bytes" -le 19000 ]; then
    page_md=$file
    break
  fi
done < "$sources"
echo
if [ -z "$page_md" ]; then
  echo "== in process: no file of 15 to 19 KB in the corpus; skipped"
else
  cp "$page_md" "$work/page.md"
  "$tovelmark" from-md "$work/page.md" -o "$work/page.tovel"
  echo "== in process, one page: $page_md ($(stat -c %s "$work/page.md") bytes; converted $(stat -c %s "$work/page.tovel") bytes), $page_runs runs per round, $rounds rounds"
  : > "$work/page.txt"
  for _ in $(seq 1 "$rounds"); do
    echo "md4c $("$md4c" -n "$page_runs" "$work/page.md")" >> "$work/page.txt"
    echo "cmark $("$work/cmark_driver" -n "$page_runs" "$work/page.md")" >> "$work/page.txt"
    echo "tovelmark $("$page" -n "$page_runs" "$work/page.tovel")" >> "$work/page.txt"
  done
  awk "$awk_median"'
    { l = $1; if (!(l in n)) order[++labels] = l; k = ++n[l]; us[l, k] = $2 }
    END {
      printf "%-10s %10s %18s\n", "renderer", "us/page", "throughput/md4c"
      for (i = 1; i <= labels; i++) {
        l = order[i]; m = n[l]
        for (k = 1; k <= m; k++) { a[k] = us[l, k]; b[k] = us["md4c", k] / us[l, k] }
        printf "%-10s %10.1f %18.2f\n", l, median(a, m), median(b, m)
      }
    }' "$work/page.txt"
fi

# ---------------------------------------------------------------------------
# Start-up: START_RUNS starts of each command, blocks interleaved.
printf ':: Start\n\nA short document with {b}bold{/b} text and a {link:/x|link}.\n' > "$work/small.tovel"
printf '# Start\n\nA short document with **bold** text and a [link](/x).\n' > "$work/small.md"
start_block() {
  local label=$1
  shift
  : > "$work/time.txt"
  "$ru" -n "$start_runs" "$work/time.txt" "$@"
  echo "$label $(tail -1 "$work/time.txt")" >> "$work/start.txt"
}
: > "$work/start.txt"
for _ in $(seq 1 "$rounds"); do
  start_block true /bin/true
  start_block tovelmark "$tovelmark" render "$work/small.tovel"
  start_block cmark "$cmark_bin" "$work/small.md"
  start_block md4c "$md4c" "$work/small.md"
done
echo
echo "== start-up on an $(stat -c %s "$work/small.tovel")-byte document, $start_runs starts per block, $rounds rounds (per start: wall and CPU; over /bin/true of the same round)"
awk "$awk_median"'
  { l = $1; if (!(l in n)) order[++labels] = l; k = ++n[l]; w[l, k] = $4 * 1e3; c[l, k] = ($2 + $3) * 1e3; r[l, k] = $5 }
  END {
    printf "%-10s %10s %14s %10s %14s %9s\n", "command", "wall ms", "wall over true", "cpu ms", "cpu over true", "peak KB"
    for (i = 1; i <= labels; i++) {
      l = order[i]; m = n[l]
      for (k = 1; k <= m; k++) { a[k] = w[l, k]; b[k] = w[l, k] - w["true", k]; d[k] = c[l, k]; e[k] = c[l, k] - c["true", k]; f[k] = r[l, k] }
      printf "%-10s %10.3f %14.3f %10.3f %14.3f %9d\n", l, median(a, m), median(b, m), median(d, m), median(e, m), median(f, m)
    }
  }' "$work/start.txt"

# ---------------------------------------------------------------------------
# Hostile shapes: one unit repeated to SHAPE_MB megabytes.
[ "$shape_mb" -gt 0 ] || exit 0
repeat_to() {
  # repeat_to FILE UNIT: UNIT (printf escapes) repeated to the shape size.
  local file=$1 unit
  unit=$(printf -- "$2"; echo .)
  unit=${unit%.}
  local want_bytes=$((shape_mb * 1024 * 1024))
  printf '%s' "$unit" > "$file.unit"
  local n=$((want_bytes / $(stat -c %s "$file.unit")))
  # Doubling copies: a few dozen appends for any size.
  cp "$file.unit" "$file"
  local have=1
  while [ $((have * 2)) -le "$n" ]; do
    cat "$file" "$file" > "$file.tmp" && mv "$file.tmp" "$file"
    have=$((have * 2))
  done
  while [ "$have" -lt "$n" ]; do
    local chunk=1
    cp "$file.unit" "$file.part"
    while [ $((have + chunk * 2)) -le "$n" ]; do
      cat "$file.part" "$file.part" > "$file.tmp" && mv "$file.tmp" "$file.part"
      chunk=$((chunk * 2))
    done
    cat "$file.part" >> "$file"
    have=$((have + chunk))
  done
  rm -f "$file.unit" "$file.part"
}
wide_row=$(printf '| a %.0s' $(seq 1 1000))'|\n'
wide_rule=$(printf '|---%.0s' $(seq 1 1000))'|\n'
mkdir -p "$work/shapes/templates"
echo '{}' > "$work/shapes/tovelmark.config.json"
printf 'ok\n' > "$work/shapes/templates/ok.tovel"
printf '[{{{1}}}]\n' > "$work/shapes/templates/p.tovel"
s=$work/shapes
repeat_to "$s/paragraphs.tovel" 'a\n\n'
repeat_to "$s/calls.tovel" '{{ok}}\n'
repeat_to "$s/missing.tovel" '{{missing}}\n'
repeat_to "$s/params.tovel" '{{p|x}}\n'
repeat_to "$s/headings.tovel" ':: Heading\n'
repeat_to "$s/tables.tovel" "::table\\n${wide_row}${wide_rule}$(for _ in $(seq 1 20); do printf '%s' "$wide_row"; done)::end\\n\\n"
repeat_to "$s/bold.tovel" '{b}x{/b} '
repeat_to "$s/items.tovel" '::* item\n'
repeat_to "$s/paragraphs.md" 'a\n\n'
repeat_to "$s/headings.md" '# Heading\n'
repeat_to "$s/tables.md" "${wide_row}${wide_rule}$(for _ in $(seq 1 20); do printf '%s' "$wide_row"; done)\\n"
repeat_to "$s/emphasis.md" '*a* '
repeat_to "$s/items.md" '- item\n'
repeat_to "$s/paragraphs.html" '<p>a</p>\n'
repeat_to "$s/cells.html" '<table><tr><td>a</td><td>b</td></tr></table>\n'
repeat_to "$s/nested.html" '<div><b>a</b></div>'

echo
echo "== peak RSS on shapes of $shape_mb MB (one run each; x input = peak RSS over the input size)"
printf '%-18s %-14s %12s %9s %9s %9s\n' shape command "peak MB" "x input" "cpu s" "exit"
shape_run() {
  local file=$1 cmd=$2
  local bytes
  bytes=$(stat -c %s "$file")
  : > "$work/time.txt"
  # shellcheck disable=SC2086 # the command may be two words
  "$ru" "$work/time.txt" "$tovelmark" $cmd "$file"
  read -r u sy _ m x < <(tail -1 "$work/time.txt")
  awk -v f="$(basename "$file")" -v c="$cmd" -v m="$m" -v b="$bytes" -v u="$u" -v s="$sy" -v x="$x" \
    'BEGIN { printf "%-18s %-14s %12.1f %9.1f %9.2f %9s\n", f, c, m / 1024, m * 1024 / b, u + s, x }'
}
for f in paragraphs calls params missing headings tables bold items; do
  for c in render "render --full" md ast check; do shape_run "$s/$f.tovel" "$c"; done
done
for f in paragraphs headings tables emphasis items; do shape_run "$s/$f.md" from-md; done
for f in paragraphs cells nested; do shape_run "$s/$f.html" from-html; done
