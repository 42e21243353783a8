#!/usr/bin/env bash
# The md command's output is inert in a CommonMark reader that lets raw HTML
# through (cmark --unsafe): hostile link targets, image addresses and alt
# texts, code with backticks at its ends, script schemes and text behind a
# block-level tag give no element, event handler or script address that the
# document's text did not get through the sanitizer.
#
#   bash md_inert.sh <path to tovelmark> <source dir>
set -euo pipefail

tovelmark=$(realpath "$1")
fixture="$2/tests/data/md_inert/hostile.tovel"
if ! command -v cmark > /dev/null; then
  echo "cmark is not installed (scripts/deps.sh test installs it)" >&2
  exit 1
fi

md=$("$tovelmark" md "$fixture" 2> /dev/null || true)
html=$(printf '%s\n' "$md" | cmark --unsafe)

failures=0
fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}

# Attribute values are data: take them out, then look at what is left.
bare=$(printf '%s\n' "$html" | sed -E 's/"[^"]*"//g')
if printf '%s\n' "$bare" | grep -Eiq '<(script|svg|iframe|object|embed)\b'; then fail "an active element survived"; fi
if printf '%s\n' "$bare" | grep -Eiq '<[a-z][^>]*[[:space:]/]on[a-z]+[[:space:]]*='; then fail "an event handler survived"; fi
if printf '%s\n' "$html" | grep -Eiq '(href|src)="[[:space:]]*(javascript|data|vbscript):'; then fail "a script address survived"; fi
# The two images of the document are the only ones.
images=$(printf '%s\n' "$html" | grep -o '<img' | wc -l)
[ "$images" -eq 2 ] || fail "expected the document's 2 images, found $images"
# Every image is the reader's own form: an address and an alt text.
if printf '%s\n' "$html" | grep -o '<img[^>]*>' | grep -Evq '^<img src="[^"]*" alt="[^"]*" />$'; then
  fail "an image carries more than its address and alt text"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- markdown:" >&2
  printf '%s\n' "$md" >&2
  echo "--- html:" >&2
  printf '%s\n' "$html" >&2
  exit 1
fi
echo "md output inert in cmark --unsafe"
