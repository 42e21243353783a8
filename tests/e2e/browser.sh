#!/usr/bin/env bash
# Renders a document that uses every construct of the language as a full page
# and loads it in headless Chromium: the page must load without console
# messages, its DOM must hold the expected headings, table cells and links,
# and a screenshot is written for a person to look at.
#
#   bash browser.sh <path to tovelmark> <source dir>
set -euo pipefail

tovelmark=$(realpath "$1")
source "$(dirname "$0")/../support/e2e.sh"
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "browser.sh: chromium is not installed (scripts/deps.sh test installs it)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tovelmark-browser.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
shot_dir="$(dirname "$tovelmark")/e2e-browser"
mkdir -p "$shot_dir" "$work/site/templates"
cd "$work/site"

# The fixture: a configuration with a source template, an HTML template, a
# symbol and a module, a link map, an image and the document itself.
cat > tovelmark.config.json <<'EOF'
{
  "title": "Browser check",
  "symbols": {"(c)": "\u00a9"},
  "modules": {
    "stamp": {"command": "printf '<em class=\"stamp\">stamped</em>'", "output": "html"}
  }
}
EOF
cat > templates/card.tovel <<'EOF'
::> {b}{{{title|Card}}}{/b}: {{{1}}}
EOF
cat > templates/badge.html <<'EOF'
<span class="badge">{{{1}}}</span>
EOF
cat > links.json <<'EOF'
{"Home": "/index.html", "Gone": null}
EOF
base64 -d > logo.png <<'EOF'
iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAABz0lEQVR42g3LIc5GAAAA0P8k3wEcwAEcwESTJBNNeslEkyQTTZJMNEky2Yl+r7+/nyfwhJ7IE3syT+GpPY2n94yexbN5Ts/teT1/P1fgCl2RK3ZlrsJVuxpX7xpdi2tzna7b9bq+cASO0BE5YkfmKBy1o3H0jtGxODbH6bgdr+MLe2AP7ZE9tmf2wl7bG3tvH+2LfbOf9tv+2r+wBtbQGllja2YtrLW1sfbW0bpYN+tpva2v9QtzYA7NkTk2Z+bCXJsbc28ezYt5M5/m2/yavzAFptAUmWJTZipMtakx9abRtJg202m6Ta/pC0NgCA2RITZkhsJQGxpDbxgNi2EznIbb8Bq+0AW6UBfpYl2mK3S1rtH1ulG36Dbdqbt1r+4LbaANtZE21mbaQltrG22vHbWLdtOe2lv7ar8gICQiJqOgpqFnZGHj5OblC1WgClWRKlZlqkJVqxpVrxpVi2pTnapb9aq+UAbKUBkpY2WmLJS1slH2ylG5KDflqbyVr/ILeSAP5ZE8lmfyQl7LG3kvH+WLfJOf8lv+yr+QBtJQGkljaSYtpLW0kfbSUbpIN+kpvaWv9AtJIAklkSSWZJJCUksaSS8ZJYtkk5ySW/JK/gF/3XwQMFr63QAAAABJRU5ErkJggg==
EOF
cat > page.tovel <<EOF
@title Every construct
@description A page that uses every construct of the language.

:: Inline markup

Plain text with {b}bold{/b}, {i}italic{/i}, {u}underline{/u}, {s}struck{/s},
H{sub}2{/sub}O, x{sup}2{/sup}, {mark}marked{/mark}, {small}small{/small} and
{code}a < b && c{/code}.{br}After a break: escaped \{b\}, protected
<offtovel>{i}kept{/i}</offtovel>, a symbol (c), and <kbd>Ctrl</kbd> + <kbd>C</kbd>.

Links: {link:/other|internal}, {link:#tables}, {link:plugin:search|a plugin},
{link:Home|mapped}, {link:Gone|gone}, {link:nowhere|red},
{url:https://example.org/path?a=1&b=2|an address} and {img:$work/site/logo.png|Logo}.

:: Blocks

::: Lists and quotes

::* Fruit
::** Apples
::** Pears
::* Vegetables
::# First
::# Second

::> A quote
::> ::> nested inside.

::---

::: Code

::code c
int main(void) { return 0 < 1; }
::end

::: Tables

::table
| Name | Role | Score |
|:---|:---:|---:|
| Ada | lead | 12 |
| Linus | a \| b | 7 |
::end

::: HTML

::html
<p class="filtered" onclick="alert(1)">Filtered <b>HTML</b></p>
<script>alert(1)</script>
::end

<div class="raw">A raw <i>HTML</i> block</div>

::: Templates and modules

{{card|from a source template|title=Card title}}

Inline HTML template: {{badge|v1}}; module: {{#stamp}}.

{{#stamp}}

@note an unknown directive renders as nothing
EOF

# Rendering: no errors (the unknown directive is a warning).
if ! "$tovelmark" render page.tovel --full --allow-modules --links links.json -o page.html 2> render.err; then
  echo "browser.sh: render failed:" >&2
  cat render.err >&2
  exit 1
fi
if ! grep -q "warning: unknown directive '@note'" render.err || grep -q ": error: " render.err; then
  echo "browser.sh: unexpected diagnostics:" >&2
  cat render.err >&2
  exit 1
fi

# The console check relies on Chromium logging console messages to standard
# error; a control page proves that it still does.
cat > control.html <<'EOF'
<!doctype html><html><head><title>control</title></head><body><script>console.error("control-message")</script></body></html>
EOF
run_browser profile-control --dump-dom "file://$work/site/control.html" > control.dom 2> control.log || true
if ! grep -q 'CONSOLE.*control-message' control.log; then
  echo "browser.sh: this Chromium does not log console messages; cannot check the page" >&2
  exit 1
fi

run_browser profile-dom --dump-dom "file://$work/site/page.html" > page.dom 2> page.log
if grep -q 'CONSOLE' page.log; then
  echo "browser.sh: the page wrote to the console:" >&2
  grep 'CONSOLE' page.log >&2
  exit 1
fi

failures=0
expect() {
  if ! grep -qF -- "$1" page.dom; then
    echo "browser.sh: the DOM lacks: $1" >&2
    failures=$((failures + 1))
  fi
}
refuse() {
  if grep -qiF -- "$1" page.dom; then
    echo "browser.sh: the DOM holds: $1" >&2
    failures=$((failures + 1))
  fi
}

expect '<title>Every construct</title>'
expect '<main class="tovelmark">'
expect '<h2 id="inline-markup">Inline markup</h2>'
expect '<h2 id="blocks">Blocks</h2>'
expect '<h3 id="lists-and-quotes">Lists and quotes</h3>'
expect '<h3 id="tables">Tables</h3>'
expect '<strong>bold</strong>'
expect '<code>a &lt; b &amp;&amp; c</code>'
expect 'escaped {b}, protected {i}kept{/i}, a symbol ©'
expect '<kbd>Ctrl</kbd>'
expect '<a href="/other" class="tm-internal">internal</a>'
expect '<a href="#tables" class="tm-internal">#tables</a>'
expect '<a href="/special/plugins#plugin-search" class="tm-internal">a plugin</a>'
expect '<a href="/index.html" class="tm-internal">mapped</a>'
expect '<span class="tm-redlink">gone</span>'
expect '<span class="tm-redlink">red</span>'
expect '<a href="https://example.org/path?a=1&amp;b=2" rel="noopener">an address</a>'
expect "<img src=\"$work/site/logo.png\" alt=\"Logo\">"
expect '<ul><li>Fruit<ul><li>Apples</li><li>Pears</li></ul></li><li>Vegetables</li></ul>'
expect '<ol><li>First</li><li>Second</li></ol>'
expect '<blockquote><p>A quote</p>'
expect '<blockquote><p>nested inside.</p></blockquote>'
expect '<hr>'
expect '<pre><code class="language-c">int main(void) { return 0 &lt; 1; }</code></pre>'
expect '<th style="text-align:left">Name</th>'
expect '<th style="text-align:center">Role</th>'
expect '<th style="text-align:right">Score</th>'
expect '<td style="text-align:left">Ada</td>'
expect '<td style="text-align:center">a | b</td>'
expect '<td style="text-align:right">7</td>'
expect '<div class="tm-html">'
expect 'Filtered <b>HTML</b>'
expect '<div class="raw">A raw <i>HTML</i> block</div>'
expect '<strong>Card title</strong>: from a source template'
expect '<span class="badge">v1</span>'
expect '<em class="stamp">stamped</em>'
refuse '<script'
refuse 'onclick'
refuse 'alert('

if [ "$failures" -ne 0 ]; then
  echo "browser.sh: $failures expectation(s) failed; the DOM was:" >&2
  cat page.dom >&2
  exit 1
fi

run_browser profile-shot --hide-scrollbars --window-size=1000,2200 \
  --screenshot="$shot_dir/page.png" "file://$work/site/page.html" > /dev/null 2> shot.log
if [ ! -s "$shot_dir/page.png" ]; then
  echo "browser.sh: no screenshot was written" >&2
  cat shot.log >&2
  exit 1
fi
echo "browser.sh: page checked; screenshot: $shot_dir/page.png"
