#!/usr/bin/env bash
# Builds the Debian package of tovelmark: a release build with Debian's
# hardening flags, then CPack. The package lands in build/package/, e.g.
# build/package/tovelmark_3.5-1_amd64.deb; install it with
#   sudo apt install ./build/package/tovelmark_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh package
# Debian's hardening flags as dpkg-buildflags states them (fortified
# functions, stack protector, format checks, full RELRO with immediate
# binding; position-independent code is the compiler's default).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake --preset package -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build --preset package
rm -f build/package/tovelmark_*.deb
cpack --preset package
ls build/package/tovelmark_*.deb
