#!/usr/bin/env bash
# `cmake --install` into a fresh prefix (with a space in it): both programs in
# bin, the manual pages, both completions and the user guide, the launcher's
# desktop entry (valid for desktop-file-validate, naming
# the installed launcher), the ".tovel" file type (well-formed, and accepted
# by update-mime-database, which then maps *.tovel to it with our icon) and
# the icon (well-formed SVG).
#
#   bash desktop_files.sh <path to tovelmark> <source dir>
set -euo pipefail

tovelmark=$(realpath "$1")
build=$(dirname "$tovelmark")
for tool in desktop-file-validate xmllint update-mime-database; do
  if ! command -v "$tool" > /dev/null; then
    echo "desktop_files.sh: $tool is not installed (scripts/deps.sh test installs it)" >&2
    exit 1
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/my prefix"

failures=0
fail() {
  echo "desktop_files.sh: $*" >&2
  failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" > "$work/install.log" || {
  cat "$work/install.log" >&2
  exit 1
}

for program in tovelmark tovelmark-open; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program was not installed"
done

entry="$prefix/share/applications/tovelmark-open.desktop"
mime="$prefix/share/mime/packages/tovelmark.xml"
icon="$prefix/share/icons/hicolor/scalable/apps/tovelmark.svg"
for file in "$entry" "$mime" "$icon"; do
  [ -f "$file" ] || fail "${file#"$prefix/"} was not installed"
done
# The rest of what `cmake --install` puts in its standard place.
for file in share/man/man1/tovelmark.1.gz share/man/man1/tovelmark-open.1.gz \
  share/bash-completion/completions/tovelmark share/zsh/vendor-completions/_tovelmark \
  share/doc/tovelmark/copyright share/doc/tovelmark/guide/index.tovel; do
  [ -f "$prefix/$file" ] || fail "$file was not installed"
done
# The Debian changelog and lintian's overrides belong to the package alone.
[ ! -e "$prefix/share/doc/tovelmark/changelog.Debian.gz" ] || fail "cmake --install installed the Debian changelog"

if [ -f "$entry" ]; then
  desktop-file-validate "$entry" || fail "the desktop entry is not valid"
  grep -qx "Exec=\"$prefix/bin/tovelmark-open\" %f" "$entry" || fail "Exec does not name the installed launcher: $(grep Exec "$entry")"
  grep -qx 'MimeType=text/x-tovelmark;' "$entry" || fail "the entry does not claim the .tovel type"
  grep -qx 'Icon=tovelmark' "$entry" || fail "the entry does not name the icon"
fi
if [ -f "$mime" ]; then
  xmllint --noout "$mime" || fail "the file type definition is not well-formed XML"
  update-mime-database "$prefix/share/mime" 2> "$work/mime.err" || fail "update-mime-database refused it: $(cat "$work/mime.err")"
  grep -q ':text/x-tovelmark:\*\.tovel$' "$prefix/share/mime/globs2" 2> /dev/null || fail "*.tovel is not mapped to text/x-tovelmark"
  grep -qx 'text/x-tovelmark:tovelmark' "$prefix/share/mime/icons" 2> /dev/null || fail "the file type does not use the icon"
fi
if [ -f "$icon" ]; then
  xmllint --noout "$icon" || fail "the icon is not well-formed SVG"
  grep -q 'viewBox="0 0 512 512"' "$icon" || fail "the icon is not the program's drawing"
fi

if [ "$failures" -gt 0 ]; then
  echo "desktop_files.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "desktop_files.sh: all checks passed"
