#!/usr/bin/env bash
# Builds tovelmark with warnings as errors and runs every test: unit tests,
# end-to-end cases and scripted end-to-end tests. Then builds the Debian
# package and checks it (lintian, the programs run from the unpacked
# package). Last, the Windows programs: cross-built (which keeps every
# system call behind src/platform/platform.h) and tested under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
cmake --preset ci >/dev/null
cmake --build --preset ci
ctest --preset ci -j "$(nproc)"
bash tests/package/debian_package.sh
bash scripts/test-windows.sh
