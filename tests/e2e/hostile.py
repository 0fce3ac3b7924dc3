"""A loopback server whose pages misbehave in the ways real hosts do.

It speaks HTTP by hand on raw sockets, because the point is to break the
protocol: hold a request forever, dribble a byte a second, send a body that
never ends or is shorter than its Content-Length, redirect in a loop, inflate
into gigabytes. A page is chosen by the target's query, `?case=NAME`: the
exporter keeps the query when it swaps in the components path or the front
page path, so one case answers both detection requests and the read.

Every case answers HEAD of the components document with 200 unless it says
otherwise, so the exporter classifies the page as Atlassian at once and then
meets the hostile body in the read. Cases with `front` in their table serve
a Status.io front page instead and refuse the components document.
"""

import socket
import threading
import time
import zlib
from urllib.parse import parse_qs, urlsplit

COMPONENTS = "/api/v2/components.json"


def _gzip_bomb(inflated=256 << 20):
    """A gzip stream of `inflated` zero bytes (about 250 KB on the wire)."""
    comp = zlib.compressobj(9, zlib.DEFLATED, 31)
    chunk = bytes(1 << 20)
    parts = [comp.compress(chunk) for _ in range(inflated >> 20)]
    parts.append(comp.flush())
    return b"".join(parts)


def _nested_html(depth):
    return (b"<!DOCTYPE html><html><head><title>status.io</title></head><body>"
            + b"<div>" * depth + b"deep" + b"</div>" * depth + b"</body></html>")


def _big_title_html(size):
    return (b"<!DOCTYPE html><html><head><title>" + b"T" * size
            + b"</title></head><body><p>Powered by status.io</p>"
            + b'<div class="component"><p class="component_name">API</p>'
            + b'<p class="component-status">Operational</p></div></body></html>')


def _million_components():
    return b'{"page":{"id":"x","name":"Million"},"components":[' \
        + b",".join([b"{}"] * 1_000_000) + b"]}"


def _bad_utf8_components():
    return (b'{"page":{"id":"x","name":"Bad \xff\xfe page"},"components":['
            b'{"id":"1","name":"API \xc3\x28 \xed\xa0\x80 \xf8\x88\x80\x80\x80","status":"operational"},'
            b'{"id":"2","name":"\xe2\x82","status":"major_outage"},'
            b'{"id":"3","name":"ok \xe2\x82\xac","status":"degraded_performance"}]}')


class HostileServer:
    """Serves the hostile cases on 127.0.0.1 until closed."""

    CASES = ("never", "never-read", "dribble", "endless", "short-body", "long-body",
             "redirect-loop", "gzip-bomb", "bad-utf8", "big-title", "deep-html",
             "million-json", "garbage-status", "huge-headers")

    def __init__(self):
        self._stop = threading.Event()
        self._conns = set()
        self._lock = threading.Lock()
        self.requests = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(256)
        self.port = self._sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        # Built before serving: a body made on first request would stall
        # that request past the client's time limit.
        self._bodies = {
            "gzip-bomb": _gzip_bomb(),
            "million-json": _million_components(),
            "big-title": _big_title_html(10_000_000),
            "deep-html": _nested_html(100_000),
        }
        self._thread = threading.Thread(target=self._accept, daemon=True)

    def target(self, case):
        return f"{self.url}/?case={case}"

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._sock.close()
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def count(self, case, method=None, path=None):
        with self._lock:
            return sum(1 for m, p, c in self.requests
                       if c == case and (method is None or m == method)
                       and (path is None or p == path))

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                self._conns.add(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _read_request(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
            if len(data) > 1 << 20:
                return None
        line = data.split(b"\r\n", 1)[0].decode("latin-1")
        method, target, _ = line.split(" ", 2)
        return method, target

    def _serve(self, conn):
        try:
            req = self._read_request(conn)
            if req is None:
                return
            method, target = req
            parts = urlsplit(target)
            case = parse_qs(parts.query).get("case", [""])[0]
            with self._lock:
                self.requests.append((method, parts.path, case))
            self._answer(conn, method, parts.path, case, target)
        except OSError:
            pass
        finally:
            with self._lock:
                self._conns.discard(conn)
            try:
                conn.close()
            except OSError:
                pass

    def _send(self, conn, status, headers, body=b"", head=False):
        lines = [f"HTTP/1.1 {status}"]
        lines += [f"{k}: {v}" for k, v in headers]
        out = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        conn.sendall(out if head else out + body)

    def _hold(self, conn):
        # Keep the connection open and silent until the server closes.
        self._stop.wait()

    def _answer(self, conn, method, path, case, target):
        head = method == "HEAD"
        front_cases = ("big-title", "deep-html")
        if case == "never":
            return self._hold(conn)
        if path == COMPONENTS and head:
            if case in front_cases:
                return self._send(conn, "404 Not Found", [("Content-Length", "0")], head=True)
            return self._send(conn, "200 OK", [("Content-Type", "application/json"),
                                               ("Content-Length", "2")], head=True)
        if case in front_cases:
            if path != "/":
                return self._send(conn, "404 Not Found", [("Content-Length", "0")])
            body = self._bodies[case]
            return self._send(conn, "200 OK", [("Content-Type", "text/html"),
                                               ("Content-Length", str(len(body)))], body, head)
        if path == "/":
            # The front page of an Atlassian-like host: no Status.io mark.
            return self._send(conn, "200 OK", [("Content-Type", "text/html"),
                                               ("Content-Length", "13")], b"<p>status</p>", head)
        if case == "never-read":
            return self._hold(conn)
        if case == "dribble":
            reply = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 40\r\n\r\n" + b'{"components":[]}' + b" " * 23)
            for b in reply:
                if self._stop.wait(1.0):
                    return
                conn.sendall(bytes([b]))
            return
        if case == "endless":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
            chunk = b" " * 65536
            framed = f"{len(chunk):x}\r\n".encode() + chunk + b"\r\n"
            conn.sendall(b'6\r\n{"a":[\r\n')
            while not self._stop.is_set():
                conn.sendall(framed)
            return
        if case == "short-body":
            # Announces far more than it sends, then hangs up.
            self._send(conn, "200 OK", [("Content-Type", "application/json"),
                                        ("Content-Length", "100000")], b'{"components":[')
            return
        if case == "long-body":
            # Sends more than it announces: the surplus is not part of the body.
            body = b'{"components":[{"id":"1","name":"API","status":"operational"}]}'
            self._send(conn, "200 OK", [("Content-Type", "application/json"),
                                        ("Content-Length", str(len(body)))],
                       body + b"GARBAGE" * 1000)
            return
        if case == "redirect-loop":
            return self._send(conn, "302 Found", [("Location", target),
                                                  ("Content-Length", "0")])
        if case == "gzip-bomb":
            body = self._bodies["gzip-bomb"]
            return self._send(conn, "200 OK", [("Content-Type", "application/json"),
                                               ("Content-Encoding", "gzip"),
                                               ("Content-Length", str(len(body)))], body)
        if case == "bad-utf8":
            body = _bad_utf8_components()
            return self._send(conn, "200 OK", [("Content-Type", "application/json"),
                                               ("Content-Length", str(len(body)))], body)
        if case == "million-json":
            body = self._bodies["million-json"]
            return self._send(conn, "200 OK", [("Content-Type", "application/json"),
                                               ("Content-Length", str(len(body)))], body)
        if case == "garbage-status":
            conn.sendall(b"HTTP/9.9 abc \x00\xff\r\n\r\n" + bytes(range(256)) * 16)
            return
        if case == "huge-headers":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")
            line = b"X-Filler: " + b"a" * 8000 + b"\r\n"
            for _ in range(4096):  # 32 MB of headers
                if self._stop.is_set():
                    return
                conn.sendall(line)
            conn.sendall(b"Content-Length: 2\r\n\r\n{}")
            return
        self._send(conn, "404 Not Found", [("Content-Length", "0")], b"", head)

