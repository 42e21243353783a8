"""Asks a running render daemon through the Python client: ping, version, a
render with Windows line ends and a link table, a document with errors, and
an unknown operation. Exits non-zero with what differed.

    python3 daemon_check.py <port> <the program's version line>
"""
import sys

import tovelmark_client as tc

EXPECTED = (
    '<p>Grüße <strong>x</strong></p>\n<p><a href="/i.html" class="tm-internal">Home</a> '
    '<span class="tm-redlink">Gone</span></p>'
)
client = tc.Client(port=int(sys.argv[1]), timeout=60)
checks = [("ping", client.ping(), True)]
version = client.version()
checks.append(("version in the version line", version != "" and version in sys.argv[2], True))
status, html = client.render("Grüße {b}x{/b}\r\n\r\n{link:Home} {link:Gone}\r\n", links={"Home": "/i.html", "Gone": None})
checks.append(("render", (status, html), (0, EXPECTED)))
checks.append(("a document with errors", client.render("a {{}} b"), (1, "<p>a {{}} b</p>")))
try:
    client.request({"op": "no such op"})
    checks.append(("unknown op", "answered", "refused"))
except tc.RequestError:
    pass
bad = ["%s: got %r, expected %r" % (what, got, want) for what, got, want in checks if got != want]
sys.exit("\n".join(bad) if bad else 0)
