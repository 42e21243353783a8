#!/usr/bin/env bash
# render of a folder on a generated tree of 5,000 documents (50 folders of
# 100, each with an index and a 20 KB image), beside copying the same tree:
# the first run into an empty place, then runs over an unchanged tree, which
# reuse the published files and the spare. Medians of the wall-clock times;
# the machine is shared, so compare the figures of one run with each other.
#
#   bash bench/site_export.sh <path to tovelmark> [runs (default 5)] [documents (default 5000)]
set -euo pipefail

tovelmark=$(realpath "$1")
runs=${2:-5}
documents=${3:-5000}
work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-site-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Documents of about 3 KB: a title, a heading, eight paragraphs with inline
# markup and a link to the next page, and a table.
awk -v documents="$documents" 'BEGIN {
  srand(7)
  split("the markup document renders quickly with every block and inline text stays plain when nothing special happens", w, " ")
  folders = int((documents + 99) / 100)
  for (n = 0; n < documents; n++) {
    d = int(n / 100); i = n % 100
    dir = "tree/section" d
    if (i == 0) system("mkdir -p " dir)
    file = dir "/" (i == 0 ? "index" : "page" i) ".tovel"
    printf "@title Page %d-%d\n\n:: Heading %d\n\n", d, i, i > file
    for (p = 0; p < 8; p++) {
      line = ""
      for (k = 0; k < 40; k++) line = line w[int(rand() * 16) + 1] " "
      printf "%s{b}bold{/b} and {link:/section%d/page%d|a link}.\n\n", line, d, (i + 1) % 100 > file
    }
    printf "::table\n| a | b |\n|---|---|\n| 1 | 2 |\n::end\n" > file
    close(file)
  }
}'
for dir in tree/section*; do head -c 20000 /dev/urandom > "$dir/image.png"; done
files=$(find tree -type f | wc -l)

now_ms() { date +%s%3N; }
# Median of the wall-clock milliseconds of `runs` runs of a command.
median_ms() {
  local times=() start
  for _ in $(seq 1 "$runs"); do
    start=$(now_ms)
    "$@" > /dev/null
    times+=($(($(now_ms) - start)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

fresh_copy() { cp -r tree "$(mktemp -d -p copies)/tree"; }
first_render() {
  rm -rf site .site.tovelmark-spare
  "$tovelmark" render tree -o site --quiet
}
mkdir -p copies
cp_fresh=$(median_ms fresh_copy)
rm -rf copies
cp -r tree copy
cp_over=$(median_ms cp -rT tree copy)
first=$(median_ms first_render)
"$tovelmark" render tree -o site --quiet
again=$(median_ms "$tovelmark" render tree -o site --quiet)
entries=$(find site | wc -l)

printf 'tree: %d documents, %d files; site: %d entries\n' "$documents" "$files" "$entries"
printf '%-46s %8s %8s\n' "run" "ms" "ratio"
printf '%-46s %8d %8s\n' "cp -r tree into a new folder" "$cp_fresh" "1.00"
printf '%-46s %8d %8.2f\n' "cp -rT tree over the last copy" "$cp_over" "$(echo "$cp_over / $cp_fresh" | bc -l)"
printf '%-46s %8d %8.2f\n' "render tree -o site (nothing there yet)" "$first" "$(echo "$first / $cp_fresh" | bc -l)"
printf '%-46s %8d %8.2f\n' "render tree -o site (unchanged tree, again)" "$again" "$(echo "$again / $cp_fresh" | bc -l)"
