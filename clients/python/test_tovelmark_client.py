"""Tests of tovelmark_client against a real daemon, started on a free TCP
port and on a socket file in a temporary directory, and against small fake
servers for the failures a daemon never shows.

    TOVELMARK=/path/to/tovelmark python3 -m unittest test_tovelmark_client
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import tovelmark_client
from tovelmark_client import Client, ProtocolError, RequestError

PROGRAM = os.environ.get("TOVELMARK", "tovelmark")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Daemon:
    """A daemon in the background, ready once it printed its start-up line."""

    def __init__(self, directory, *options):
        self.process = subprocess.Popen(
            [PROGRAM, "daemon", directory, *options],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        self.line = self.process.stdout.readline().decode()
        if not self.line.startswith("Tovelmark render daemon: "):
            self.process.kill()
            raise RuntimeError("the daemon did not start: %r %r" % (self.line, self.process.stderr.read()))

    def stop(self):
        """SIGTERM, then the exit code (bounded)."""
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=10)
        finally:
            if self.process.poll() is None:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
            self.process.stdout.close()
            self.process.stderr.close()


class FakeServer:
    """Accepts one connection and answers it with `reply` (None: never)."""

    def __init__(self, reply):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, args=(reply,), daemon=True)
        self.thread.start()

    def _serve(self, reply):
        conn, _ = self.listener.accept()
        with conn:
            conn.recv(65536)
            if reply is not None:
                conn.sendall(reply)
            else:
                self.done.wait(10)

    def close(self):
        self.done.set()
        self.thread.join(10)
        self.listener.close()


class DaemonClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tovelmark-client-")
        site = os.path.join(cls.dir, "site")
        os.mkdir(site)
        with open(os.path.join(site, "tovelmark.config.json"), "w") as f:
            json.dump({"symbols": {"(c)": "\u00a9"}}, f)
        cls.port = free_port()
        cls.socket_path = os.path.join(cls.dir, "d.sock")
        cls.tcp = Daemon(site, "--port", str(cls.port))
        cls.unix = Daemon(site, "--socket", cls.socket_path, "--workers", "2")
        cls.clients = {
            "tcp": Client(port=cls.port, timeout=10),
            "unix": Client(socket_path=cls.socket_path, timeout=10),
        }

    @classmethod
    def tearDownClass(cls):
        codes = (cls.tcp.stop(), cls.unix.stop())
        socket_left = os.path.exists(cls.socket_path)
        shutil.rmtree(cls.dir, ignore_errors=True)
        assert codes == (0, 0), "daemon exit codes %r" % (codes,)
        assert not socket_left, "the socket file was not removed"

    def test_start_up_lines(self):
        self.assertEqual(self.tcp.line, "Tovelmark render daemon: tcp://127.0.0.1:%d (root: %s/site, workers: 4)\n"
                         % (self.port, self.dir))
        self.assertEqual(self.unix.line, "Tovelmark render daemon: unix:%s (root: %s/site, workers: 2)\n"
                         % (self.socket_path, self.dir))

    def test_render_ping_version_on_both_transports(self):
        for name, client in self.clients.items():
            with self.subTest(name):
                self.assertEqual(client.render("Hello {b}world{/b}"), (0, "<p>Hello <strong>world</strong></p>"))
                self.assertEqual(client.render(b"bytes too"), (0, "<p>bytes too</p>"))
                self.assertIs(client.ping(), True)
                self.assertEqual(client.version(), "3.5")

    def test_the_configuration_of_the_daemons_folder_applies(self):
        self.assertEqual(self.clients["unix"].render("(c) me"), (0, "<p>\u00a9 me</p>"))

    def test_errors_in_the_document_are_status_1_with_the_html(self):
        self.assertEqual(self.clients["tcp"].render("a {{}} b"), (1, "<p>a {{}} b</p>"))

    def test_text_is_utf8_both_ways(self):
        status, html = self.clients["unix"].render("Gr\u00fc\u00dfe {b}\u00e9t\u00e9{/b}")
        self.assertEqual((status, html), (0, "<p>Gr\u00fc\u00dfe <strong>\u00e9t\u00e9</strong></p>"))

    def test_links_belong_to_one_render(self):
        client = self.clients["tcp"]
        status, html = client.render("{link:Home} {link:Gone}", links={"Home": "/index.html", "Gone": None})
        self.assertEqual(status, 0)
        self.assertIn('<a href="/index.html" class="tm-internal">Home</a>', html)
        self.assertIn('<span class="tm-redlink">Gone</span>', html)
        self.assertIn('<span class="tm-redlink">Home</span>', client.render("{link:Home}")[1])

    def test_refused_requests_raise_with_the_daemons_message(self):
        client = self.clients["tcp"]
        with self.assertRaises(RequestError) as caught:
            client.render("x", links={"a": 1})
        self.assertEqual(caught.exception.message, "link 'a' must be a string or null")
        with self.assertRaises(RequestError) as caught:
            client.render("x", links=["a"])
        self.assertEqual(caught.exception.message, "links must be an object")
        with self.assertRaises(RequestError) as caught:
            client.request({"op": "compile"})
        self.assertEqual(caught.exception.message, "unknown op")
        self.assertIsInstance(caught.exception, tovelmark_client.TovelmarkError)

    def test_oversized_frames_are_refused_before_sending(self):
        # No daemon listens here: the size check comes first.
        client = Client(port=free_port(), timeout=5)
        with self.assertRaises(RequestError) as caught:
            client.render("x" * (16777216 + 1))
        self.assertEqual(caught.exception.message, "body too large")
        with self.assertRaises(RequestError) as caught:
            client.render("x", links={"a": "b" * 1048576})
        self.assertEqual(caught.exception.message, "header too large")

    def test_a_body_at_the_limit_is_rendered(self):
        status, html = self.clients["unix"].render("a" * 16777216)
        self.assertEqual(status, 0)
        self.assertEqual(len(html), 16777216 + len("<p></p>"))

    def test_many_threads_share_one_client(self):
        client = self.clients["tcp"]
        wrong = []

        def work(n):
            for i in range(20):
                text = "client %d request %d" % (n, i)
                if client.render(text) != (0, "<p>%s</p>" % text):
                    wrong.append(text)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(wrong, [])

    def test_command_line(self):
        path = os.path.join(self.dir, "page.tovel")
        with open(path, "w") as f:
            f.write("From {i}a file{/i}\n")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tovelmark_client.py")
        done = subprocess.run([sys.executable, script, "--socket", self.socket_path, path],
                              capture_output=True, timeout=30)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"<p>From <em>a file</em></p>", b""))


class FailureTest(unittest.TestCase):
    def test_nobody_listening(self):
        with self.assertRaises(ConnectionRefusedError):
            Client(port=free_port(), timeout=5).ping()
        with self.assertRaises(FileNotFoundError):
            Client(socket_path="/nonexistent/tovelmark.sock", timeout=5).ping()

    def test_a_silent_server_times_out(self):
        server = FakeServer(None)
        try:
            start = time.monotonic()
            with self.assertRaises(TimeoutError):
                Client(port=server.port, timeout=0.5).ping()
            self.assertLess(time.monotonic() - start, 5)
        finally:
            server.close()

    def test_replies_that_are_no_frames(self):
        for reply in [b"HTTP/1.1 400 Bad Request\r\n\r\n", b"TM01\0\0\0\0\0\0\0\x10short"]:
            with self.subTest(reply):
                server = FakeServer(reply)
                try:
                    with self.assertRaises(ProtocolError):
                        Client(port=server.port, timeout=5).ping()
                finally:
                    server.close()

    def test_one_place_to_connect(self):
        with self.assertRaises(ValueError):
            Client()
        with self.assertRaises(ValueError):
            Client(port=1, socket_path="x")


if __name__ == "__main__":
    unittest.main()
