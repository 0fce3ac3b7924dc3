"""What callers send cannot forge the exporter's records."""

import os
import signal
import unittest

from vantelproc import Vantel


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


if __name__ == "__main__":
    unittest.main()
