#!/usr/bin/env bash
# Builds tovelmark and serves the bundled user guide (docs/) over HTTP: open
# the printed address in a browser; Ctrl-C ends the server. Further arguments
# go to serve, for example --port 8080.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake --preset app >/dev/null
cmake --build --preset app
exec ./build/app/tovelmark serve docs "$@"
