#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over every source file under
# src/ that the ci build compiles, with that build's compile commands.
# Exits non-zero on any finding. Usage: scripts/lint.sh [file...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
[ -f build/ci/compile_commands.json ] || cmake --preset ci >/dev/null

if [ $# -gt 0 ]; then
  files=("$@")
else
  # The files of this system's build: the compile commands list them.
  mapfile -t files < <(grep -o '"file": *"[^"]*/src/[^"]*"' build/ci/compile_commands.json |
    sed 's/^"file": *"//; s/"$//; s|^'"$PWD"'/||')
fi

status=0
printf '%s\n' "${files[@]}" | sort -u |
  xargs -P "$(nproc)" -n 1 clang-tidy -p build/ci --quiet 2>/dev/null || status=$?
if [ "$status" -ne 0 ]; then
  echo "lint: clang-tidy found problems (above)" >&2
  exit 1
fi
echo "lint: ${#files[@]} files clean"
