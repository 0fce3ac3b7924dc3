"""The command line of the real binary."""

import os
import signal
import unittest

from vantelproc import Vantel


class CommandLine(unittest.TestCase):
    def run_vantel(self, args, env=None):
        v = Vantel(args=args)
        self.addCleanup(v.close)
        if env:
            os.environ.update(env)
        v.start()
        return v.finish()

    def test_help_logs_the_version_line_first_and_exits_0(self):
        code, out, err = self.run_vantel(["--help"], env={"COLUMNS": "80"})
        self.assertEqual(code, 0)
        self.assertEqual(out, b"")
        text = err.decode()
        self.assertTrue(text.startswith('level=info msg="vantel version: 1.0.0\\n"\nusage: vantel [<flags>]\n'), text)
        self.assertIn("  -c, --config=\"/etc/mirel-exporter/vantel.yaml\"  \n", text)
        self.assertIn("--use_ratelimit", text)
        self.assertEqual(text.count("level="), 1)

    def test_bad_options_exit_1_with_the_parser_line(self):
        cases = [
            (["--foo"], "vantel: error: unknown long flag '--foo', try --help\n"),
            (["--insecure=true"], "vantel: error: unexpected true, try --help\n"),
            (["-c", "a", "-c", "b"], "vantel: error: flag 'config' cannot be repeated, try --help\n"),
            (["-s"], "vantel: error: expected argument for flag '-s', try --help\n"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                code, out, err = self.run_vantel(args)
                self.assertEqual(code, 1)
                self.assertTrue(err.decode().endswith(line), err)

    def test_invalid_scrape_uri_is_dropped_with_two_warnings(self):
        v = Vantel()
        self.addCleanup(v.close)
        v.args += ["--scrape_uri", "ftp:/x", "--insecure"]
        v.start().wait_listening()
        v.signal(signal.SIGTERM)
        code, _, err = v.finish()
        self.assertEqual(code, 0)
        text = err.decode()
        self.assertIn('level=warning msg="Invalid scrape uri: unsupported scheme: ftp"', text)
        self.assertIn('level=warning msg="Please provide a valid scrape URI"', text)
        self.assertIn("Insecure mode enabled, this is not recommended for production use.", text)
        self.assertNotIn("Using command-line parameters to override", v.log())

    def test_valid_scrape_uri_overrides_the_file(self):
        v = Vantel()
        self.addCleanup(v.close)
        v.args = ["-c" + v.config_path, "-s", "http://127.0.0.1:1/page"]
        v.start().wait_listening()
        status, _, body = v.request("GET", "/metrics", timeout=30)
        self.assertEqual(status, 200)
        self.assertIn(b'status_page_url="http://127.0.0.1:1/page"', body)
        v.signal(signal.SIGTERM)
        v.finish()
        self.assertIn("Using command-line parameters to override configuration parameters", v.log())
        self.assertIn("Using scrape_uri from command line: http://127.0.0.1:1/page", v.log())


if __name__ == "__main__":
    unittest.main()
