#!/usr/bin/env bash
# render of a folder on a generated tree of 5,000 documents (50 folders of
# 100, each with an index and a 20 KB image), beside copying the same tree
# and copying a published site (which holds about five entries for each
# document): the first run into an empty place, then a run over an unchanged
# tree, which reuses the published files and the spare. The commands take
# turns in every round, so a drift of the machine's speed hits them alike;
# medians of the wall-clock and processor times, and the median of each
# round's ratio to the fresh copy of the tree. Compare the figures of one
# run with each other, not across runs.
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

# Wall-clock and processor (user + system) milliseconds of one command, as
# "wall cpu"; what it prints is dropped.
time_ms() {
  local TIMEFORMAT='%3R %3U %3S' t
  t=$( { time "$@" > /dev/null; } 2>&1)
  read -r wall user sys <<< "$t"
  echo "$(echo "$wall * 1000 / 1" | bc) $(echo "($user + $sys) * 1000 / 1" | bc)"
}
median() { sort -n | sed -n "$(((runs + 1) / 2))p"; }

mkdir -p copies
cp -r tree copy
"$tovelmark" render tree -o model --quiet
declare -A wall cpu ratio
rows=(cp_fresh cp_over cp_site first again)
# One timed command of a round: its figures are added to its row.
timed() {
  local row="$1" t
  shift
  t=$(time_ms "$@")
  wall[$row]+="${t% *} "
  cpu[$row]+="${t#* } "
}
for round in $(seq 1 "$runs"); do
  # The places the timed commands write to are cleared before the clock starts.
  rm -rf copies/* site .site.tovelmark-spare
  timed cp_fresh cp -r tree copies/tree
  timed cp_over cp -rT tree copy
  timed cp_site cp -r model copies/site
  timed first "$tovelmark" render tree -o site --quiet
  timed again "$tovelmark" render tree -o site --quiet
  echo "round $round of $runs" >&2
done
fresh=(${wall[cp_fresh]})
for row in "${rows[@]}"; do
  times=(${wall[$row]})
  for i in "${!times[@]}"; do ratio[$row]+="$(echo "${times[$i]} / ${fresh[$i]}" | bc -l) "; done
done
site_files=$(find site -type f | wc -l)
site_dirs=$(find site -type d | wc -l)

label() {
  case "$1" in
    cp_fresh) echo "cp -r tree into a new folder" ;;
    cp_over) echo "cp -rT tree over an earlier copy" ;;
    cp_site) echo "cp -r of a published site (its own files)" ;;
    first) echo "render tree -o site (nothing there yet)" ;;
    again) echo "render tree -o site (unchanged tree, again)" ;;
  esac
}
column() { tr ' ' '\n' <<< "$1" | grep . | sort -n; }
printf 'tree: %d documents, %d files; site: %d files, %d folders; %d rounds\n' \
  "$documents" "$files" "$site_files" "$site_dirs" "$runs"
printf '%-44s %9s %9s %9s %9s %10s\n' "command" "wall ms" "min" "max" "cpu ms" "wall/cp -r"
for row in "${rows[@]}"; do
  sorted=$(column "${wall[$row]}")
  printf '%-44s %9d %9d %9d %9d %10.2f\n' "$(label "$row")" "$(median <<< "$sorted")" \
    "$(head -1 <<< "$sorted")" "$(tail -1 <<< "$sorted")" "$(column "${cpu[$row]}" | median)" \
    "$(column "${ratio[$row]}" | median)"
done
