"""A loopback HTTP server that serves status-page fixtures and misbehaves on demand."""

import gzip
import http.server
import os
import socketserver
import threading
import time


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")


def fixture(*parts):
    """The bytes of a file under tests/fixtures."""
    with open(os.path.join(FIXTURES, *parts), "rb") as f:
        return f.read()


class Route:
    def __init__(self, status=200, body=b"", headers=None, delay=0.0, head_status=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.headers = headers or {}
        self.delay = delay
        self.head_status = head_status


class FixtureServer:
    """Serves `routes` (path -> Route) on 127.0.0.1; unknown paths get 404."""

    def __init__(self, routes=None):
        self.routes = dict(routes or {})
        self.requests = []
        self.connections = set()  # the client (address, port) of each connection
        self.authorizations = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self, head):
                with outer.lock:
                    outer.requests.append((self.command, self.path))
                    outer.connections.add(self.client_address)
                    if self.headers.get("Authorization"):
                        outer.authorizations.append(self.headers["Authorization"])
                path = self.path.split("?", 1)[0]
                # A route may name a query too; else the path alone decides.
                route = outer.routes.get(self.path) or outer.routes.get(path, Route(404, b"not found"))
                if route.delay:
                    time.sleep(route.delay)
                status = route.status
                if head and route.head_status is not None:
                    status = route.head_status
                body = route.body
                headers = dict(route.headers)
                if not head and "gzip" in self.headers.get("Accept-Encoding", "") \
                        and headers.get("Content-Encoding") == "gzip":
                    body = gzip.compress(body)
                elif headers.get("Content-Encoding") == "gzip":
                    del headers["Content-Encoding"]
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if not head:
                    self.wfile.write(body)

            def do_GET(self):
                self._serve(False)

            def do_HEAD(self):
                self._serve(True)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                # A client that gave up (a deadline, a probe no longer
                # waited for) is part of the tests, not a failure of theirs.
                import sys
                if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
                    super().handle_error(request, client_address)

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()

    def count(self, method, path):
        with self.lock:
            return sum(1 for m, p in self.requests if m == method and p.split("?", 1)[0] == path)
