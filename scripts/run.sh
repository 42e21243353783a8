#!/usr/bin/env bash
# Builds tovelmark and renders the bundled user guide as a full page.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake --preset app >/dev/null
cmake --build --preset app
mkdir -p build/site
./build/app/tovelmark render docs/index.tovel --full -o build/site/index.html
echo "wrote build/site/index.html"
