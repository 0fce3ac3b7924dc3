"""Probes of pages that misbehave: every one answers in bounded time, the
process stays up, and what the bad pages cost is given back afterwards."""

import os
import signal
import time
import unittest
from urllib.parse import quote

from expo import parse, series, value
from fixture import FixtureServer, Route, fixture
from hostile import COMPONENTS, HostileServer
from vantelproc import Vantel, wait_for

# What one probe may cost: a three-second detection, then a read of at most
# four two-second attempts with the waits between them (0.1 + 0.2 + 0.4 s at
# most). The slack covers a loaded machine and sanitizer builds.
DETECTION_S = 3.0
READ_S = 4 * 2.0 + 0.7
SLACK_S = 2.5

# The families a failed read leaves out of its collection.
READ_FAMILIES = ("statuspage_component", "statuspage_overall",
                 "statuspage_fetch_duration_seconds")

# case: (read succeeds, the engine it is classified as)
CASES = {
    "never": (False, "none"),           # detection itself times out
    "never-read": (False, "atlassian"),  # the read never gets an answer
    "dribble": (False, "atlassian"),     # a byte a second
    "endless": (False, "atlassian"),     # a chunked body that never ends
    "short-body": (False, "atlassian"),  # Content-Length larger than the body
    "long-body": (True, "atlassian"),    # more bytes than Content-Length
    "redirect-loop": (False, "atlassian"),
    "gzip-bomb": (False, "atlassian"),   # 250 KB inflating to 256 MB
    "bad-utf8": (True, "atlassian"),
    "million-json": (False, "atlassian"),
    "garbage-status": (False, "atlassian"),
    "huge-headers": (False, "atlassian"),
    "big-title": (True, "statusio"),     # a 10 MB <title>
    "deep-html": (False, "statusio"),    # 100,000 nested elements
}

# Resident memory may sit this far above the baseline after the hostile
# round: allocator bookkeeping and the per-target series and cache entries
# that the exporter keeps by design, not the megabytes the pages pushed.
RSS_SLACK_KIB = 12 * 1024

# A sanitizer's allocator keeps freed memory in quarantine on purpose, so
# resident memory says nothing about the program under one.
SANITIZED = bool(os.environ.get("VANTEL_SANITIZE"))


def valid_utf8(data):
    try:
        data.decode("utf-8", "strict")
        return True
    except UnicodeDecodeError:
        return False


class HostilePages(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.hostile = HostileServer().__enter__()
        cls.good = FixtureServer({
            "/api/v2/components.json": Route(
                body=fixture("atlassian", "components.json"),
                headers={"Content-Type": "application/json"}),
        }).__enter__()
        cls.v = Vantel()
        # Kept connections would read as descriptors that did not come back;
        # a short idle time lets the checks see only real leaks.
        cls.v.args += ["--probe.idle-connection-timeout=1s"]
        cls.v.start().wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.v.signal(signal.SIGTERM)
        cls.v.finish()
        cls.v.close()
        cls.hostile.__exit__(None, None, None)
        cls.good.__exit__(None, None, None)

    def probe(self, target, timeout=60):
        start = time.monotonic()
        status, _, body = self.v.request("GET", "/probe?target=" + quote(target, safe=""),
                                         timeout=timeout)
        return status, body, time.monotonic() - start

    def healthy(self):
        status, _, body = self.v.request("GET", "/healthz", timeout=5)
        return status == 200 and self.v.proc.poll() is None

    def settle(self, threads):
        """Waits until the probe tasks that outlive their probes have ended."""
        wait_for(lambda: self.v.status_field("Threads") <= threads, timeout=20, interval=0.2)

    def test_hostile_pages(self):
        # The baseline: the process after it has served ordinary probes, so
        # that its pools and caches hold what normal work needs.
        for _ in range(20):
            status, body, _ = self.probe(self.good.url)
            self.assertEqual(status, 200)
        time.sleep(0.5)
        base_threads = self.v.status_field("Threads")
        base_fds = self.v.open_fds()
        base_rss = self.v.status_field("VmRSS")

        for rnd in range(2):
            for case, (reads, engine) in CASES.items():
                with self.subTest(case=case, round=rnd):
                    target = self.hostile.target(case)
                    status, body, took = self.probe(target)
                    self.assertEqual(status, 200, body[:300])
                    bound = (DETECTION_S if engine == "none" or rnd == 0 else 0) \
                        + (READ_S if engine != "none" else 0) + SLACK_S
                    self.assertLess(took, bound, f"{case} took {took:.1f} s")
                    self.assertTrue(valid_utf8(body), case)
                    fams, samples = parse(body.decode())
                    for fam in READ_FAMILIES:
                        present = any(s.get("status_page_url") == target
                                      for s in series(samples, fam))
                        if engine == "none":
                            continue
                        if case == "big-title" and SANITIZED:
                            # Instrumented, the parse of 10 MB may pass its
                            # time budget, a refusal as sound as a read.
                            continue
                        self.assertEqual(present, reads, f"{case}: {fam}")
                    self.assertTrue(self.healthy(), case)

        log = self.v.log()
        self.assertIn("Timeout while detecting status page type", log)
        self.assertIn("Detected Status.io page", log)

        # Cases that leave something to check beyond "bounded and alive".
        _, body, _ = self.probe(self.hostile.target("bad-utf8"))
        _, samples = parse(body.decode())
        names = sorted(s["component"] for s in series(samples, "statuspage_component")
                       if s["status_page_url"] == self.hostile.target("bad-utf8"))
        self.assertIn("ok \u20ac", names)
        self.assertTrue(all("\ufffd" in n for n in names if n != "ok \u20ac"), names)

        if SANITIZED:
            return self.afterwards(base_threads, base_fds, base_rss)
        _, body, _ = self.probe(self.hostile.target("big-title"))
        _, samples = parse(body.decode())
        big = self.hostile.target("big-title")
        comps = [s for s in series(samples, "statuspage_component")
                 if s["status_page_url"] == big]
        self.assertEqual([c["component"] for c in comps], ["API"])
        self.assertLessEqual(len(comps[0]["service"].encode()), 1024)
        self.assertEqual(value(samples, "statuspage_component", **comps[0]), 1)

        self.afterwards(base_threads, base_fds, base_rss)

    def afterwards(self, base_threads, base_fds, base_rss):
        # Each endless or bombing read was one attempt per round: a body over
        # the cap is not retried, it would only be refused again. A body cut
        # short is a transport failure and is.
        for case in ("endless", "gzip-bomb", "million-json"):
            self.assertEqual(self.hostile.count(case, "GET", COMPONENTS), 2, case)
        self.assertEqual(self.hostile.count("short-body", "GET", COMPONENTS), 2 * 4)

        # Afterwards: the probe tasks end, no descriptor is left open, and the
        # memory the pages pushed in is given back.
        for _ in range(20):
            self.probe(self.good.url)
        self.settle(base_threads)
        # Idle request workers come and go, so a thread count back at the
        # baseline may still hide a detection task holding its connection.
        wait_for(lambda: self.v.open_fds() <= base_fds, timeout=20, interval=0.2)
        self.assertLessEqual(self.v.status_field("Threads"), base_threads)
        self.assertLessEqual(self.v.open_fds(), base_fds)
        time.sleep(0.5)
        rss = self.v.status_field("VmRSS")
        print(f"\nresident memory: baseline {base_rss} KiB, after {rss} KiB, "
              f"peak {self.v.status_field('VmHWM')} KiB", flush=True)
        if not SANITIZED:
            self.assertLess(rss, base_rss + RSS_SLACK_KIB)


class DescriptorLimit(unittest.TestCase):

    def test_soft_limit_is_raised_to_the_hard_one(self):
        # Started the way a service manager often starts it, with a soft
        # limit of 1024 under a higher hard one.
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard <= 1024:
            self.skipTest(f"the hard limit here is {hard}")

        def low_soft_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))

        v = Vantel()
        v.preexec = low_soft_limit
        with v:
            v.start().wait_listening()
            with open(f"/proc/{v.proc.pid}/limits") as f:
                line = next(ln for ln in f if ln.startswith("Max open files"))
            fields = line.split()
            want = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
            self.assertEqual(fields[3:5], [want, want], line)
            v.signal(signal.SIGTERM)
            self.assertEqual(v.finish()[0], 0)


if __name__ == "__main__":
    unittest.main()
