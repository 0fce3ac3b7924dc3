"""The configuration file as the running service reads it."""

import os
import signal
import socket
import time
import unittest

from vantelproc import Vantel, free_port


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class ConfigFile(unittest.TestCase):
    def test_a_file_that_sets_only_port_keeps_every_other_default(self):
        port = free_port()
        with Vantel(config_text=f"port: {port}\n", port=port) as v:
            v.start().wait_listening()
            status, _, _ = v.request("GET", "/probe?target=http://127.0.0.1:1/", timeout=30)
            self.assertEqual(status, 200)
            v.signal(signal.SIGTERM)
            code, out, _ = v.finish()
            self.assertEqual(code, 0)
            self.assertTrue(out.decode().startswith(
                f"Listening and serving vantel on [http://127.0.0.1:{port}]\n"))
            # The default log path is ./vantel.log, and the default level debug.
            self.assertIn("Using scrape_uri from command line: http://127.0.0.1:1/", v.log())
            # File lines name the source file and line of the logging call.
            src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src",
                               "metrics", "collector.cpp")
            with open(src, encoding="utf-8") as f:
                line = next(i for i, text in enumerate(f, 1)
                            if "Using scrape_uri from command line" in text)
            caller = f"src/metrics/collector.cpp:{line}]:  Using scrape_uri from command line"
            self.assertIn(caller, v.log())
            self.assertIn("[DEBUG]", v.log())
            self.assertIn("Server gracefully stopped", v.log())

    def test_an_empty_address_listens_on_every_interface(self):
        port = free_port()
        with Vantel(config_text=f"address:\nport: {port}\n", port=port) as v:
            v.start().wait_listening()
            v.signal(signal.SIGTERM)
            code, out, _ = v.finish()
            self.assertEqual(code, 0)
            self.assertIn(f"on [http://:{port}]", out.decode())

    def test_bad_files_never_stop_the_service(self):
        if not port_free(8080):
            self.skipTest("port 8080 is in use on this machine")
        garbage = bytes((i * 131 + 7) % 256 for i in range(4096))
        cases = [
            ("missing", None, "Failed to read config file"),
            ("directory", "dir", "Failed to read config file"),
            ("not yaml", b"port: [unclosed\n", "Failed to parse config file"),
            ("garbage", garbage, "Failed to parse config file"),
            ("wrong types", b"port: '9100'\naddress: 0.0.0.0\nlog: 5\n", "Failed to parse config file"),
            ("deep", b"[" * 100000, "Failed to parse config file"),
            ("empty", b"", "Loaded config file from"),
            ("endless", "/dev/zero", "Failed to read config file"),
        ]
        for name, content, line in cases:
            with self.subTest(name=name):
                with Vantel(port=8080, write_config=False) as v:
                    if content == "dir":
                        os.mkdir(v.config_path)
                    elif content == "/dev/zero":
                        os.symlink("/dev/zero", v.config_path)
                    elif content is not None:
                        with open(v.config_path, "wb") as f:
                            f.write(content)
                    v.start().wait_listening()
                    status, _, _ = v.request("GET", "/healthz")
                    self.assertEqual(status, 200)
                    v.signal(signal.SIGTERM)
                    code, out, err = v.finish()
                    self.assertEqual(code, 0, err)
                    self.assertIn(line, err.decode("utf-8", "replace"))
                    if line != "Loaded config file from":
                        self.assertIn('msg="Use default config"', err.decode("utf-8", "replace"))
                    # Built-in defaults: 127.0.0.1:8080, even when the file set an address.
                    self.assertIn("[http://127.0.0.1:8080]", out.decode())


def wait_for(predicate, timeout=5):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class Reload(unittest.TestCase):
    """The file is read at start, and again on SIGHUP or POST /-/reload."""

    def write(self, v, text):
        with open(v.config_path, "w") as f:
            f.write(f"port: {v.port}\nlog:\n  log_path: {v.log_path}\n" + text)

    def test_a_valid_file_replaces_the_configuration_and_an_invalid_one_changes_nothing(self):
        with Vantel() as v:
            self.write(v, "  level: debug\nscrape_uri: http://127.0.0.1:1/a\n")
            v.start().wait_listening()
            _, _, body = v.request("GET", "/metrics", timeout=30)
            self.assertIn('status_page_url="http://127.0.0.1:1/a"', body.decode())

            # What is not a valid file is refused whole: the running one stays.
            for bad in ("scrape_uri: [http://127.0.0.1:1/b\n",
                        "  level: debug\nscrape_uri: http://127.0.0.1:1/b\nport: many\n"):
                self.write(v, bad)
                status, headers, body = v.request("POST", "/-/reload")
                self.assertEqual(status, 500, bad)
                self.assertTrue(body.decode().startswith("failed to reload config: "), body)
                _, _, body = v.request("GET", "/metrics", timeout=30)
                self.assertNotIn("/b", body.decode(), bad)
            self.assertEqual(v.log().count('Failed to reload config file'), 2)

            # SIGHUP and POST do the same.
            self.write(v, "  level: debug\nscrape_uri: http://127.0.0.1:1/c\n")
            v.signal(signal.SIGHUP)
            self.assertTrue(wait_for(lambda: "Reloaded config file from" in v.log()))
            _, _, body = v.request("GET", "/metrics", timeout=30)
            self.assertIn('status_page_url="http://127.0.0.1:1/c"', body.decode())
            self.write(v, "  level: debug\nscrape_uri: http://127.0.0.1:1/d\n")
            status, _, _ = v.request("PUT", "/-/reload")
            self.assertEqual(status, 200)
            _, _, body = v.request("GET", "/metrics", timeout=30)
            self.assertIn('status_page_url="http://127.0.0.1:1/d"', body.decode())

            v.signal(signal.SIGTERM)
            code, _, _ = v.finish()
            self.assertEqual(code, 0)

    def test_only_post_and_put_reload(self):
        with Vantel() as v:
            v.start().wait_listening()
            for method in ("GET", "HEAD", "DELETE"):
                status, headers, body = v.request(method, "/-/reload")
                self.assertEqual(status, 405, method)
                self.assertEqual(headers.get("allow"), "POST, PUT", method)
                if method != "HEAD":
                    self.assertEqual(body, b"Only POST or PUT requests allowed\n", method)
            self.assertNotIn("Reloaded config file", v.log())
            v.signal(signal.SIGTERM)
            v.finish()

    def test_what_needs_a_restart_is_said_and_kept(self):
        with Vantel() as v:
            self.write(v, "  level: info\n")
            v.start().wait_listening()
            self.write(v, "  level: debug\nmetricsPath: /other\naddress: 127.0.0.2\n")
            status, _, _ = v.request("POST", "/-/reload")
            self.assertEqual(status, 200)
            log = v.log()
            self.assertIn("The listen address changes only with a restart", log)
            self.assertIn("The metrics path changes only with a restart", log)
            # Still served where it was, on the path it was.
            status, _, _ = v.request("GET", "/metrics", timeout=30)
            self.assertEqual(status, 200)
            status, _, _ = v.request("GET", "/other")
            self.assertEqual(status, 404)
            # The log level is not one of them: debug lines appear from now on.
            v.request("GET", "/probe?target=http://127.0.0.1:1/", timeout=30)
            self.assertTrue(wait_for(lambda: "[DEBUG]" in v.log()))
            v.signal(signal.SIGTERM)
            code, _, _ = v.finish()
            self.assertEqual(code, 0)


class Compression(unittest.TestCase):
    def test_only_the_negotiated_encoding_is_applied(self):
        import gzip
        with Vantel() as v:
            v.start().wait_listening()
            cases = [
                ({"Accept-Encoding": "gzip;q=0"}, None),
                ({"Accept-Encoding": "*"}, None),
                ({"Accept-Encoding": "gzip"}, "gzip"),
            ]
            for headers, encoding in cases:
                with self.subTest(headers=headers):
                    status, hdrs, body = v.request("GET", "/probe?target=http://127.0.0.1:1/",
                                                   headers=headers, timeout=30)
                    self.assertEqual(status, 200)
                    self.assertEqual(hdrs.get("content-encoding"), encoding)
                    text = gzip.decompress(body) if encoding else body
                    self.assertIn(b"vantel_build_info", text)
            # Other replies are never compressed behind the exposition's back.
            status, hdrs, body = v.request("GET", "/", headers={"Accept-Encoding": "gzip"})
            self.assertEqual(status, 200)
            self.assertNotIn("content-encoding", hdrs)
            self.assertIn(b"vantel", body)
            v.signal(signal.SIGTERM)
            v.finish()


if __name__ == "__main__":
    unittest.main()
