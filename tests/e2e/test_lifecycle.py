"""The process from start to stop: listen line, routes, signals, exit statuses."""

import signal
import socket
import unittest

from vantelproc import Vantel, free_port, wait_for


class StartAndStop(unittest.TestCase):
    def test_listen_line_then_sigterm_stops_gracefully(self):
        with Vantel() as v:
            v.start().wait_listening()
            status, _, body = v.request("GET", "/healthz")
            self.assertEqual(status, 200)
            v.signal(signal.SIGTERM)
            code, out, err = v.finish()
            self.assertEqual(code, 0, err)
            self.assertEqual(
                out.decode(),
                f"Listening and serving vantel on [http://127.0.0.1:{v.port}]\n"
                "Shutting down server...")
            log = v.log()
            order = [
                f"Server is running on 127.0.0.1:{v.port}",
                "vantel sucessfully setup. SetUp running.",
                "Runing  vantel",
                "service received signal: terminated",
                "Stopping Server",
                "Shutting down server...",
                "Server gracefully stopped",
                "Exit exporter server completed",
            ]
            positions = [log.find(line) for line in order]
            self.assertNotIn(-1, positions, log)
            self.assertEqual(positions, sorted(positions), log)
            # Before the log file takes over, the start-up lines go to stderr.
            self.assertIn(b"level=info msg=\"vantel version: 1.0.0\\n\"", err)
            self.assertIn(b"Loaded config file from", err)

    def test_sigint_is_an_interrupt(self):
        with Vantel() as v:
            v.start().wait_listening()
            v.signal(signal.SIGINT)
            code, _, _ = v.finish()
            self.assertEqual(code, 0)
            self.assertIn("service received signal: interrupt", v.log())

    def test_taken_port_fails_with_status_1(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            with Vantel(port=port) as v:
                v.start()
                code, out, err = v.finish()
                self.assertEqual(code, 1)
                self.assertIn(f"Listening and serving vantel on [http://127.0.0.1:{port}]\n", out.decode())
                self.assertTrue(out.decode().endswith("Shutting down server..."))
                last = err.decode().rstrip("\n").split("\n")[-1]
                self.assertIn(f"127.0.0.1:{port}", last)
                self.assertIn("address already in use", last)
                log = v.log()
                for line in ["ListenAndServe Error: ", "Run error: ", "Stopping Server",
                             "Server gracefully stopped", "Exit exporter server completed"]:
                    self.assertIn(line, log)

    def test_unreadable_log_size_fails_before_listening(self):
        cases = [
            ("10XB", "unhandled size name: xb"),
            ("20000EB", "too large: 20000EB"),
            ("-1MB", "strconv.ParseFloat: parsing"),
        ]
        for size, text in cases:
            with self.subTest(size=size):
                port = free_port()
                with Vantel(config_text=f"port: {port}\nlog:\n  max_size: {size}\n", port=port) as v:
                    v.start()
                    code, out, err = v.finish()
                    self.assertEqual(code, 1)
                    self.assertEqual(out, b"")
                    errs = err.decode()
                    self.assertEqual(errs.count(text), 4, errs)
                    self.assertIn("Parsing log size failed", errs)
                    self.assertEqual(errs.count("SetUp error"), 2, errs)
                    self.assertIn(text, errs.rstrip("\n").split("\n")[-1])


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.v = Vantel().start().wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.v.signal(signal.SIGTERM)
        cls.v.finish()
        cls.v.close()

    def test_unknown_paths_get_the_plain_404(self):
        for path in ["/nope", "/index.html", "/probe/", "/healthz/"]:
            with self.subTest(path=path):
                status, headers, body = self.v.request("GET", path)
                self.assertEqual(status, 404)
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(headers["x-content-type-options"], "nosniff")
                self.assertEqual(body, b"404 page not found\n")

    def test_unclean_paths_redirect_permanently(self):
        cases = [
            ("//healthz", "/healthz"),
            ("/a/../probe?target=https%3A%2F%2Fx&y=1", "/probe?target=https%3A%2F%2Fx&y=1"),
            ("/./metrics", "/metrics"),
            ("/x//y/", "/x/y/"),
            ("/..", "/"),
        ]
        for path, location in cases:
            with self.subTest(path=path):
                status, headers, _ = self.v.request("GET", path)
                self.assertEqual(status, 301)
                self.assertEqual(headers["location"], location)

    def test_every_method_is_answered_and_head_has_no_body(self):
        for method in ["GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"]:
            with self.subTest(method=method):
                status, headers, body = self.v.request(method, "/healthz")
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(body, b'{"status":"ok","message":"vantel is running normally."}\n')
        status, headers, body = self.v.request("HEAD", "/healthz")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")

    def test_probe_needs_a_target(self):
        for path in ["/probe", "/probe?target=", "/probe?other=1"]:
            with self.subTest(path=path):
                status, headers, body = self.v.request("GET", path)
                self.assertEqual(status, 400)
                self.assertEqual(body, b"target parameter is required\n")
                self.assertEqual(headers["x-content-type-options"], "nosniff")

    def test_slow_clients_never_hold_up_other_requests(self):
        # Far more idle connections than any fixed pool would have workers.
        idle = []
        try:
            for _ in range(64):
                s = socket.create_connection(("127.0.0.1", self.v.port))
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")  # never finished
                idle.append(s)
            status, _, _ = self.v.request("GET", "/healthz", timeout=3)
            self.assertEqual(status, 200)
        finally:
            for s in idle:
                s.close()


if __name__ == "__main__":
    unittest.main()


class ShutdownUnderLoad(unittest.TestCase):
    """A probe of a page that never answers keeps a request in flight."""

    def start_slow_probe(self, v, page):
        import threading
        from urllib.parse import quote
        result = {}

        def run():
            try:
                result["reply"] = v.request("GET", "/probe?target=" + quote(page.url + "/", safe=""),
                                            timeout=30)
            except Exception as e:  # the process may end under the request
                result["error"] = e

        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def test_request_still_running_makes_the_shutdown_time_out(self):
        import time
        from fixture import FixtureServer, Route
        with FixtureServer({"/": Route(200, "x", delay=20), "/api/v2/components.json":
                            Route(200, "{}", delay=20)}) as page, Vantel() as v:
            v.start().wait_listening()
            self.start_slow_probe(v, page)
            time.sleep(0.5)
            v.signal(signal.SIGTERM)
            code, out, _ = v.finish()
            self.assertEqual(code, 0)
            self.assertTrue(out.decode().endswith("Shutting down server..."))
            log = v.log()
            self.assertIn("Server shutdown timed out", log)
            self.assertNotIn("Server gracefully stopped", log)
            self.assertIn("Exit exporter server completed", log)

    def test_second_signal_during_shutdown_ends_the_process_at_once(self):
        import time
        from fixture import FixtureServer, Route
        with FixtureServer({"/": Route(200, "x", delay=20), "/api/v2/components.json":
                            Route(200, "{}", delay=20)}) as page, Vantel() as v:
            v.start().wait_listening()
            self.start_slow_probe(v, page)
            time.sleep(0.5)
            v.signal(signal.SIGINT)
            self.assertTrue(wait_for(lambda: "Stopping Server" in v.log()))
            v.signal(signal.SIGINT)
            code, _, _ = v.finish()
            self.assertEqual(code, -signal.SIGINT)
            self.assertNotIn("Exit exporter server completed", v.log())
