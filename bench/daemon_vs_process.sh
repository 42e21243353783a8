#!/usr/bin/env bash
# The render daemon against a process start per document: the same ~17 KB
# document rendered by `tovelmark render` (one process each) and through
# daemons on a TCP port and a Unix socket, one client after another and 8 at
# once, in alternating rounds. Prints medians, p90/p99, renders per second and
# the ratios.
#
#   bash bench/daemon_vs_process.sh [rounds, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
cmake --preset release > /dev/null
cmake --build --preset release --target tovelmark daemon_load > /dev/null
./build/release/bench/daemon_load ./build/release/tovelmark "${1:-5}"
