#!/usr/bin/env bash
# Builds the Debian package the way the README says (scripts/package.sh),
# checks it with lintian (no error and no warning that is not overridden in
# packaging/debian/lintian-overrides), unpacks it into a temporary root with
# dpkg -x, and checks what a user gets: the files in their places, the
# computed dependencies, and the installed programs running (`tovelmark
# --version`, `tovelmark check` on the installed guide, the launcher's usage).
# Usage: debian_package.sh [source dir]
set -euo pipefail
source_dir=$(realpath "${1:-$(dirname "$0")/../..}")
cd "$source_dir"

failures=0
fail() {
  echo "debian_package.sh: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
bash scripts/package.sh > "$work/package.log" 2>&1 || {
  cat "$work/package.log" >&2
  echo "debian_package.sh: scripts/package.sh failed" >&2
  exit 1
}
deb=$(ls build/package/tovelmark_*.deb)
version=$(sed -n 's/^project(tovelmark VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(basename "$deb")" = "tovelmark_${version}-1_$(dpkg --print-architecture).deb" ] || fail "unexpected package name $deb"

# Errors and warnings fail the test; the informational tags are shown. The
# tags kept on purpose are overridden in packaging/debian/lintian-overrides,
# each with its reason.
lintian_out=$(lintian --display-info --fail-on error,warning "$deb" 2>&1) || {
  printf '%s\n' "$lintian_out" >&2
  fail "lintian reports errors or warnings"
}
grep -E '^[EWI]: ' <<< "$lintian_out" || true

root=$work/root
dpkg -x "$deb" "$root"

control=$(dpkg-deb --field "$deb")
for field in "Package: tovelmark" "Version: ${version}-1" "Section: text" "Priority: optional" \
  "Maintainer: tovelmark developers <maintainers@tovelmark.invalid>"; do
  grep -qxF "$field" <<< "$control" || fail "control file lacks '$field'"
done
# Computed from the programs' libraries, not written by hand.
depends=$(dpkg-deb --field "$deb" Depends)
for library in libc6 libstdc++6; do
  grep -q "\b$library (>= " <<< "$depends" || fail "Depends does not name $library with a version: $depends"
done

for file in bin/tovelmark bin/tovelmark-open share/man/man1/tovelmark.1.gz share/man/man1/tovelmark-open.1.gz \
  share/bash-completion/completions/tovelmark share/zsh/vendor-completions/_tovelmark \
  share/applications/tovelmark-open.desktop share/mime/packages/tovelmark.xml \
  share/icons/hicolor/scalable/apps/tovelmark.svg share/doc/tovelmark/copyright \
  share/doc/tovelmark/changelog.Debian.gz share/doc/tovelmark/guide/index.tovel \
  share/doc/tovelmark/guide/tovelmark.config.json; do
  [ -f "$root/usr/$file" ] || fail "the package has no /usr/$file"
done
cmp -s data/completion/tovelmark.bash "$root/usr/share/bash-completion/completions/tovelmark" ||
  fail "the packaged bash completion is not data/completion/tovelmark.bash"
grep -qx 'Exec="/usr/bin/tovelmark-open" %f' "$root/usr/share/applications/tovelmark-open.desktop" ||
  fail "the desktop entry does not run /usr/bin/tovelmark-open"
zcat "$root/usr/share/man/man1/tovelmark.1.gz" | grep -q "^\.TH TOVELMARK 1 .*\"tovelmark $version\"" ||
  fail "tovelmark(1) does not carry the version $version"

# The installed programs, with a home and state directory of their own.
export HOME=$work/home TOVELMARK_STATE_DIR=$work/state
mkdir -p "$HOME"
tovelmark=$root/usr/bin/tovelmark
got=$("$tovelmark" --version) || fail "tovelmark --version failed"
[ "$got" = "tovelmark $version" ] || fail "tovelmark --version printed '$got'"
guide=$root/usr/share/doc/tovelmark/guide
if ! "$tovelmark" check "$guide" > "$work/check.out" 2>&1; then
  cat "$work/check.out" >&2
  fail "tovelmark check on the installed guide failed"
fi
grep -q '^[0-9][0-9]* file(s) checked, 0 error(s)$' "$work/check.out" || fail "check printed no summary: $(cat "$work/check.out")"
status=0
env -u DISPLAY "$root/usr/bin/tovelmark-open" > "$work/open.out" 2>&1 || status=$?
[ "$status" -eq 2 ] && grep -qx 'Usage: tovelmark-open <file.tovel>' "$work/open.out" ||
  fail "tovelmark-open without a file: exit $status, $(cat "$work/open.out")"

if [ "$failures" -gt 0 ]; then
  echo "debian_package.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "debian_package.sh: $(basename "$deb") passes lintian, installs and runs"
