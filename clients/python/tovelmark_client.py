"""Client for the tovelmark render daemon (``tovelmark daemon``).

One request per connection: a frame with a JSON header and the source text
goes out, one frame with a status and the rendered HTML (or a message) comes
back. Standard library only.

    from tovelmark_client import Client

    client = Client(port=7070)                 # or Client(socket_path="/run/user/1000/tm.sock")
    status, html = client.render("Hello {b}world{/b}")
    status, html = client.render("See {link:Home}", links={"Home": "/index.html"})
    client.ping()      # True
    client.version()   # "3.5"

``render`` returns ``(0, html)`` for a document without errors and
``(1, html)`` when it has errors (the HTML is still the rendered fragment).
A request the daemon refuses raises ``RequestError`` with its message; a
reply that is not a frame raises ``ProtocolError``; connection failures and
time-outs raise the standard ``OSError`` and ``TimeoutError``.

Run as a program, it renders a file (or standard input for "-"):

    python3 tovelmark_client.py --port 7070 page.tovel
"""

import json
import socket
import struct
import sys

__all__ = [
    "Client",
    "TovelmarkError",
    "RequestError",
    "ProtocolError",
    "STATUS_OK",
    "STATUS_DOCUMENT_ERRORS",
    "STATUS_REQUEST_ERROR",
]

MAGIC = b"TM01"
MAX_HEADER = 1048576
MAX_BODY = 16777216

STATUS_OK = 0
STATUS_DOCUMENT_ERRORS = 1
STATUS_REQUEST_ERROR = 2


class TovelmarkError(Exception):
    """Base of the errors this module raises itself."""


class RequestError(TovelmarkError):
    """The daemon refused the request (status 2); ``message`` says why.

    Also raised before anything is sent for a frame the daemon would refuse
    for its size ("header too large", "body too large").
    """

    def __init__(self, message):
        super().__init__(message)
        self.message = message


class ProtocolError(TovelmarkError):
    """The reply was not a whole response frame."""


class Client:
    """Talks to one daemon, over TCP (``host``, ``port``) or a Unix socket
    (``socket_path``). ``timeout`` (seconds, or None for none) bounds the
    connect and every send and receive. A client holds no connection between
    calls, so one client may be used from several threads at once."""

    def __init__(self, host="127.0.0.1", port=None, socket_path=None, timeout=30.0):
        if (port is None) == (socket_path is None):
            raise ValueError("give either port or socket_path")
        self.host = host
        self.port = port
        self.socket_path = socket_path
        self.timeout = timeout

    def render(self, source, links=None):
        """Renders ``source`` (str or UTF-8 bytes) as an HTML fragment with
        the daemon's configuration. ``links`` maps link targets to addresses
        (or None for a target known to be missing), for this render only.
        Returns ``(status, html)`` with status 0 or 1."""
        header = {"op": "render"}
        if links is not None:
            header["links"] = links
        status, payload = self.request(header, source)
        return status, payload.decode("utf-8", errors="replace")

    def ping(self):
        """True when the daemon answers."""
        return self.request({"op": "ping"})[1] == b"pong"

    def version(self):
        """The daemon's version, such as "3.5"."""
        return self.request({"op": "version"})[1].decode("utf-8", errors="replace")

    def request(self, header, body=b""):
        """Sends one frame and returns ``(status, payload bytes)`` for status 0
        or 1; raises RequestError for status 2."""
        head = json.dumps(header, ensure_ascii=False).encode("utf-8")
        if isinstance(body, str):
            body = body.encode("utf-8")
        if len(head) > MAX_HEADER:
            raise RequestError("header too large")
        if len(body) > MAX_BODY:
            raise RequestError("body too large")
        frame = b"".join([MAGIC, struct.pack(">I", len(head)), head, struct.pack(">I", len(body)), body])
        with self._connect() as conn:
            conn.sendall(frame)
            reply = _read_exact(conn, 12)
            if reply[:4] != MAGIC:
                raise ProtocolError("the reply does not start with TM01")
            status, length = struct.unpack(">II", reply[4:])
            payload = _read_exact(conn, length)
        if status == STATUS_REQUEST_ERROR:
            raise RequestError(payload.decode("utf-8", errors="replace"))
        if status not in (STATUS_OK, STATUS_DOCUMENT_ERRORS):
            raise ProtocolError("unknown status %d" % status)
        return status, payload

    def _connect(self):
        if self.socket_path is not None:
            conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            conn.settimeout(self.timeout)
            try:
                conn.connect(self.socket_path)
            except BaseException:
                conn.close()
                raise
            return conn
        conn = socket.create_connection((self.host, self.port), timeout=self.timeout)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return conn


def _read_exact(conn, n):
    chunks = []
    while n > 0:
        chunk = conn.recv(min(n, 1 << 20))
        if not chunk:
            raise ProtocolError("the daemon closed the connection before the whole reply")
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def _main(argv):
    import argparse

    parser = argparse.ArgumentParser(description="Render a document through a running tovelmark daemon.")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--socket", help="the daemon's Unix socket")
    where.add_argument("--port", type=int, help="the daemon's TCP port")
    parser.add_argument("--host", default="127.0.0.1", help="the daemon's host (default 127.0.0.1)")
    parser.add_argument("--links", help="a JSON file mapping link targets to addresses")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds (default 30)")
    parser.add_argument("file", help='the document, or "-" for standard input')
    args = parser.parse_args(argv)

    client = Client(host=args.host, port=args.port, socket_path=args.socket, timeout=args.timeout)
    if args.file == "-":
        source = sys.stdin.buffer.read()
    else:
        with open(args.file, "rb") as f:
            source = f.read()
    links = None
    if args.links:
        with open(args.links, encoding="utf-8") as f:
            links = json.load(f)
    try:
        status, html = client.render(source, links)
    except RequestError as e:
        print("tovelmark_client: %s" % e.message, file=sys.stderr)
        return 2
    except (OSError, ProtocolError) as e:
        print("tovelmark_client: %s" % e, file=sys.stderr)
        return 3
    sys.stdout.write(html)
    return status


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
