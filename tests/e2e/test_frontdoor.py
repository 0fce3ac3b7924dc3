"""What callers send cannot forge the exporter's records."""

import os
import signal
import socket
import time
import unittest

from vantelproc import Running, Vantel


class ForgedLogLines(unittest.TestCase):

    def test_a_target_with_line_ends_and_escapes_stays_on_one_line(self):
        with Vantel() as v:
            v.start().wait_listening()
            forged = ("http://127.0.0.1:1/%0a%5BERROR%5D%20FORGED%20admin%20login"
                      "%0d%0a%1b%5B31mred%00nul")
            status, _, _ = v.request("GET", "/probe?target=" + forged,
                                     headers={"X-Prometheus-Scrape-Timeout-Seconds": "1"})
            self.assertEqual(status, 200)
            v.signal(signal.SIGTERM)
            code, out, err = v.finish()
            self.assertEqual(code, 0)
            with open(v.log_path, "rb") as f:
                log = f.read()
            for name, text in (("log file", log), ("standard error", err), ("standard output", out)):
                lines = text.split(b"\n")
                # Every record is one line that begins as a record does.
                self.assertFalse([l for l in lines if l.startswith(b"[ERROR] FORGED")], name)
                for raw in (b"\r", b"\x1b", b"\x00"):
                    self.assertNotIn(raw, text, name)
            self.assertIn(b"\\n[ERROR] FORGED admin login\\r\\n\\x1b[31mred\\x00nul", log)



def raw(port, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_until_closed(s, limit=1 << 20):
    """Everything the server sends until it closes (or goes quiet)."""
    out = b""
    try:
        while len(out) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return out


def replies(data):
    """(status, headers, body) of each reply in a byte stream of replies."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            break
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        n = int(headers.get("content-length", "0"))
        out.append((status, headers, rest[:n]))
        data = rest[n:]
    return out


class HostileClients(unittest.TestCase):
    """Clients that misbehave on purpose. Each case checks that vantel's
    threads stay bounded and /healthz answers beside it."""

    @classmethod
    def setUpClass(cls):
        cls.run_ = Running("--web.read-header-timeout=1s")
        cls.vr = cls.run_.__enter__()
        cls.v = cls.vr.v
        cls.base_threads = cls.v.status_field("Threads")

    @classmethod
    def tearDownClass(cls):
        cls.run_.__exit__(None, None, None)

    def bounded_and_healthy(self, case):
        self.assertIsNone(self.v.proc.poll(), case)
        # The threads that wait on connections are made at start; a case adds
        # at most a worker or two and the detection of a probe.
        self.assertLessEqual(self.v.status_field("Threads"), self.base_threads + 8, case)
        status, _, body = self.v.request("GET", "/healthz", timeout=2)
        self.assertEqual(status, 200, case)

    def test_pipelined_requests_are_answered_in_order(self):
        with raw(self.v.port) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /no-such-page HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            got = replies(read_until_closed(s))
        self.assertEqual([r[0] for r in got], [200, 404, 200])
        self.assertIn(b"running normally", got[0][2])
        self.assertIn(b"running normally", got[2][2])
        self.bounded_and_healthy("pipelining")

    def test_a_half_closed_client_gets_its_reply(self):
        for path in ("/healthz", "/probe?target=http%3A%2F%2F127.0.0.1%3A1%2F"):
            with self.subTest(path=path), raw(self.v.port, timeout=15) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n"
                          "X-Prometheus-Scrape-Timeout-Seconds: 2\r\n\r\n".encode())
                s.shutdown(socket.SHUT_WR)
                got = replies(read_until_closed(s))
                self.assertEqual([r[0] for r in got], [200], path)
        self.bounded_and_healthy("half-close")

    def test_many_ranges_do_not_amplify(self):
        _, _, page = self.v.request("GET", "/")
        ranges = ",".join(["0-"] * 1000)
        with raw(self.v.port) as s:
            s.sendall(f"GET / HTTP/1.1\r\nHost: x\r\nRange: bytes={ranges}\r\n"
                      "Connection: close\r\n\r\n".encode())
            data = read_until_closed(s)
        got = replies(data)
        self.assertEqual(len(got), 1)
        status, headers, body = got[0]
        self.assertIn(status, (200, 416))
        self.assertNotIn("multipart", headers.get("content-type", ""))
        self.assertLessEqual(len(data), len(page) + 4096)
        self.bounded_and_healthy("ranges")

    def test_slow_headers_are_cut_at_the_deadline(self):
        # One byte every 300 ms: never idle long enough for the keep-alive
        # timeout, so only the header deadline (1 s here) ends it.
        with raw(self.v.port, timeout=10) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\n")
            start = time.monotonic()
            closed = False
            for _ in range(40):
                try:
                    s.sendall(b"X")
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
                s.settimeout(0.3)
                try:
                    if s.recv(4096) == b"":
                        closed = True
                        break
                except socket.timeout:
                    pass
                except ConnectionResetError:
                    closed = True
                    break
            elapsed = time.monotonic() - start
        self.assertTrue(closed, "the connection outlived 12 s of trickled headers")
        self.assertLess(elapsed, 6)
        self.bounded_and_healthy("slow headers")

    def test_requests_beyond_reason_get_an_error_status(self):
        cases = {
            "10,000 headers": b"GET /healthz HTTP/1.1\r\nHost: x\r\n"
                              + b"".join(b"X-H%d: v\r\n" % i for i in range(10000)) + b"\r\n",
            "garbage": bytes(range(256)) * 4 + b"\r\n\r\n",
            "TLS handshake": bytes.fromhex("16030100c4010000c00303") + os.urandom(32)
                             + b"\x00\x00\x02\x13\x01\x01\x00" + b"\x00" * 150,
        }
        for case, payload in cases.items():
            with self.subTest(case=case), raw(self.v.port) as s:
                try:
                    s.sendall(payload)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                got = replies(read_until_closed(s))
                # Refused with a 4xx, or closed: never a 2xx, never a hang.
                for status, _, _ in got:
                    self.assertGreaterEqual(status, 400, case)
                    self.assertLess(status, 500, case)
            self.bounded_and_healthy(case)


if __name__ == "__main__":
    unittest.main()
