"""A stop signal in the middle of a large reply: the reply is still sent whole."""

import json
import re
import signal
import socket
import unittest
from urllib.parse import quote

from fixture import FixtureServer, Route
from vantelproc import Vantel, wait_for

COMPONENTS = 10000  # as many as a page may list
SERVICE = "s" * 1000


def component_name(i):
    return f"c{i:05d}-" + "n" * 893


def large_page():
    """A components document of about 9 MB, which probes to about 20 MB."""
    return json.dumps({
        "page": {"id": "x", "name": SERVICE},
        "components": [{"name": component_name(i), "status": "operational"}
                       for i in range(COMPONENTS)],
        "status": {"indicator": "none"},
    })


def refused(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return False
    except (ConnectionRefusedError, ConnectionResetError):
        # A reset comes from a connection that was still in the backlog
        # when the listener closed: the listener is gone either way.
        return True


class ReplyInFlight(unittest.TestCase):

    def test_sigterm_mid_reply_sends_the_rest_then_exits_0(self):
        routes = {
            "/api/v2/components.json": Route(200, large_page(),
                                             {"Content-Type": "application/json"}),
            "/": Route(200, "<html><body>plain page</body></html>",
                       {"Content-Type": "text/html"}),
        }
        with FixtureServer(routes) as page, Vantel() as v:
            v.start().wait_listening()
            target = page.url + "/"
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                # A small receive window keeps most of the reply in vantel
                # while the reader holds back.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
                s.settimeout(60)
                s.connect(("127.0.0.1", v.port))
                s.sendall(f"GET /probe?target={quote(target, safe='')} HTTP/1.1\r\n"
                          f"Host: 127.0.0.1:{v.port}\r\n\r\n".encode())
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, "connection closed before the reply's head")
                    data += chunk
                head, body = data.split(b"\r\n\r\n", 1)
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
                self.assertGreater(length, 16 * 1024 * 1024)

                parts = [body]
                got = len(body)
                while got < 1024 * 1024:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, "connection closed early")
                    parts.append(chunk)
                    got += len(chunk)

                v.signal(signal.SIGTERM)
                # The shutdown has begun once the listener is gone; only then
                # does the reader take the rest.
                self.assertTrue(wait_for(lambda: refused(v.port), timeout=10, interval=0.01))
                while True:
                    chunk = s.recv(1024 * 1024)
                    if not chunk:
                        break
                    parts.append(chunk)
                    got += len(chunk)

            code, out, err = v.finish()
            self.assertEqual(code, 0, err)
            self.assertEqual(got, length)
            text = b"".join(parts).decode()
            self.assertTrue(text.endswith("\n"))
            names = re.findall(r'^statuspage_component\{component="([^"]*)"', text, re.M)
            self.assertEqual(names, sorted(names))
            self.assertEqual(set(names), {component_name(i) for i in range(COMPONENTS)})
            self.assertEqual(len(names), COMPONENTS)
            log = v.log()
            self.assertIn("Server gracefully stopped", log)
            self.assertNotIn("Server shutdown timed out", log)


if __name__ == "__main__":
    unittest.main()
