"""The configuration file as the running service reads it."""

import os
import signal
import socket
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
                               "metrics", "statuspage.cpp")
            with open(src, encoding="utf-8") as f:
                line = next(i for i, text in enumerate(f, 1)
                            if "Using scrape_uri from command line" in text)
            caller = f"src/metrics/statuspage.cpp:{line}]:  Using scrape_uri from command line"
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
