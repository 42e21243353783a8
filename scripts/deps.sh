#!/usr/bin/env bash
# Installs the Debian packages that building and testing tovelmark need, when
# they are missing. Usage: scripts/deps.sh [build|test|windows|bench|package]
# ("bench" adds the peers of the benchmarks: wrk and nginx for the server,
# md4c and cmark with their headers for bench/peers.sh; "package" what CPack
# needs for the Debian package: dpkg-shlibdeps and file).
set -euo pipefail

packages=(cmake ninja-build g++ make)
package_tools=(dpkg-dev file)
if [ "${1:-build}" = test ]; then
  packages+=(libgtest-dev libbenchmark-dev clang libclang-rt-14-dev chromium cmark-gfm cmark)
  # The lint step and the Windows cross-build that keeps the platform seam honest.
  packages+=(clang-tidy g++-mingw-w64-x86-64-posix librsvg2-bin icoutils)
  # A published site served by nginx next to the server, asked with curl.
  packages+=(nginx-light curl)
  # The windows and the desktop files: a virtual display, keys and clicks,
  # screenshots, the X libraries (and headers to check our declarations
  # against), fonts for both kinds of text drawing, and the validators.
  packages+=(xvfb xdotool imagemagick python3 libx11-6 libxft2 libx11-dev libxft-dev fonts-dejavu-core xfonts-base)
  packages+=(desktop-file-utils libxml2-utils shared-mime-info)
  # The Debian package, its checks, the manual pages and both completions.
  packages+=("${package_tools[@]}" lintian man-db groff-base zsh)
  # python3 (above) also runs the tests of the render daemon's Python client.
fi
if [ "${1:-build}" = package ]; then
  packages+=("${package_tools[@]}")
fi
if [ "${1:-build}" = windows ]; then
  # The Windows programs and their tests under wine (scripts/test-windows.sh,
  # which scripts/test.sh runs last).
  packages+=(g++-mingw-w64-x86-64-posix librsvg2-bin icoutils libgtest-dev wine wine64 xvfb xdotool imagemagick
    zip unzip curl python3)
fi
if [ "${1:-build}" = bench ]; then
  packages+=(libgtest-dev libbenchmark-dev wrk nginx-light)
  packages+=(gcc gzip libmd4c-dev libmd4c-html0-dev cmark libcmark-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
