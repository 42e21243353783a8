#!/usr/bin/env bash
# Idle and slow connections against `tovelmark serve` with 4 workers: 200
# connections that send nothing and 20 that drip a byte every 5 s, while
# ordinary requests are timed; then how long after its start each stalled
# connection is closed. Prints the figures (the test suite checks the same
# run against generous bounds).
#
#   bash bench/server_idle.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
cmake --preset release > /dev/null
cmake --build --preset release --target tovelmark server_probe > /dev/null
./build/release/tests/server_probe ./build/release/tovelmark idle --report
