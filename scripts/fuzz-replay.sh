#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs every committed corpus
# file through its target once, so a crash fixed once stays fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
total=0
for dir in fuzz/corpus/*/; do
  target=$(basename "$dir")
  binary=build/fuzz/fuzz/$target
  if [ ! -x "$binary" ]; then
    echo "fuzz-replay: no target for corpus $dir" >&2
    exit 1
  fi
  mapfile -t inputs < <(find "$dir" -type f | sort)
  [ ${#inputs[@]} -eq 0 ] && continue
  # Files given by name are each run once; nothing is written back.
  if ! "$binary" -runs=0 "${inputs[@]}" >"build/fuzz/$target.replay.log" 2>&1; then
    cat "build/fuzz/$target.replay.log" >&2
    echo "fuzz-replay: $target failed on its corpus" >&2
    exit 1
  fi
  total=$((total + ${#inputs[@]}))
done
echo "fuzz-replay: $total corpus files replayed"
