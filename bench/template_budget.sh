#!/usr/bin/env bash
# A template that uses its argument four times, called N deep in a one-line
# page: 9 deep expands fully (87,381 calls, under the budget); 11 and 13 deep
# would ask for 1.4 and 22 million expansions and stop at the render's
# budget of 100,000. Prints the median wall time, CPU time and peak resident
# memory of `tovelmark render` for each over a few runs: the 11 and 13 deep
# pages should cost about what the budget allows, no more.
#
#   bash bench/template_budget.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
scripts/deps.sh bench
cmake --preset release > /dev/null
cmake --build --preset release --target tovelmark > /dev/null
bin=$PWD/build/release/tovelmark
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/templates"
printf '{{{1}}}{{{1}}}{{{1}}}{{{1}}}' > "$work/templates/four.tovel"
for depth in 9 11 13; do
  doc=x
  for ((i = 0; i < depth; i++)); do doc="{{four|$doc}}"; done
  printf '%s\n' "$doc" > "$work/d$depth.tovel"
done
cd "$work"
printf '%-6s %8s %10s %9s %12s %8s\n' depth bytes wall_s cpu_s peak_rss_mb errors
for depth in 9 11 13; do
  : > times
  for ((r = 0; r < runs; r++)); do
    /usr/bin/time -f '%e %U %S %M' -a -o times "$bin" render "d$depth.tovel" -o out.html 2> err.txt || true
  done
  errors=$(grep -c 'expansion limit' err.txt || true)
  sed -i "/^Command/d" times
  median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  wall=$(awk '{ print $1 }' times | median)
  cpu=$(awk '{ print $2 + $3 }' times | median)
  rss=$(awk '{ print $4 }' times | median)
  printf '%-6s %8d %10.2f %9.2f %12.1f %8d\n' "$depth" "$(wc -c < "d$depth.tovel")" "$wall" "$cpu" \
    "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$errors"
done
