"""Many pages behind one scrape job: deadlines from Prometheus, the success
gauge, bounded growth, isolated replies, re-detection and requests in flight."""

import socket
import re
import threading
import time
import unittest
from urllib.parse import quote

from expo import parse, series, value
from fixture import FixtureServer, Route, fixture
import vantelproc
from vantelproc import wait_for

JSON = {"Content-Type": "application/json; charset=utf-8"}
HTML = {"Content-Type": "text/html; charset=utf-8"}


def atlassian_routes():
    return {"/api/v2/components.json": Route(200, fixture("atlassian", "components_with_status.json"),
                                             JSON)}


def statusio_routes():
    return {"/": Route(200, fixture("statusio", "page.html"), HTML)}


class SilentPage:
    """A listener that takes connections and never answers (the kernel
    completes them from the backlog; nothing ever accepts)."""

    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}/"
        return self

    def __exit__(self, *exc):
        self.sock.close()


class Running(vantelproc.Running):
    """With the reads these tests make of a probe reply."""

    def samples(self, target, headers=None):
        status, _, body = self.probe(target, headers)
        assert status == 200, body
        return parse(body)

    def timed(self, path, headers=None):
        start = time.monotonic()
        status, _, body = self.v.request("GET", path, headers=headers, timeout=30)
        return status, body.decode(), time.monotonic() - start


def urls(samples, family):
    return {s["status_page_url"] for s in series(samples, family)}


class Deadline(unittest.TestCase):

    def test_a_page_that_never_answers_is_given_up_before_the_scrape_timeout(self):
        with SilentPage() as page, Running() as r:
            for path in ["/probe?target=" + quote(page.url, safe="")]:
                status, body, took = r.timed(path, {"X-Prometheus-Scrape-Timeout-Seconds": "2.5"})
                self.assertEqual(status, 200)
                # The deadline is 2.5 s less the 0.5 s offset.
                self.assertGreaterEqual(took, 1.9)
                self.assertLess(took, 2.5)
                _, s = parse(body)
                self.assertEqual(value(s, "statuspage_up", status_page_url=page.url), 0)
            self.assertIn("Timeout while detecting status page type", r.v.log())

    def test_a_known_page_that_stops_answering_is_cut_at_the_deadline(self):
        with FixtureServer(atlassian_routes()) as page, Running() as r:
            target = page.url + "/"
            _, s = r.samples(target)
            self.assertEqual(value(s, "statuspage_up", status_page_url=target), 1)
            page.routes["/api/v2/components.json"] = Route(200, b"{}", JSON, delay=20)
            status, body, took = r.timed("/probe?target=" + quote(target, safe=""),
                                         {"X-Prometheus-Scrape-Timeout-Seconds": "3"})
            self.assertEqual(status, 200)
            self.assertLess(took, 3.0)
            _, s = parse(body)
            self.assertEqual(value(s, "statuspage_up", status_page_url=target), 0)
            # A failed read carries no component series.
            self.assertEqual(series(s, "statuspage_component"), [])
            self.assertIn("Failed to fetch status page", r.v.log())

    def test_the_metrics_path_honours_it_too(self):
        with SilentPage() as page, Running("--scrape_uri", page.url) as r:
            status, body, took = r.timed("/metrics", {"X-Prometheus-Scrape-Timeout-Seconds": "2"})
            self.assertEqual(status, 200)
            self.assertLess(took, 2.0)

    def test_a_header_that_is_not_a_positive_number_is_ignored(self):
        with FixtureServer(statusio_routes()) as page, Running() as r:
            for bad in ["abc", "-1", "0", "nan", "1e999x"]:
                _, s = r.samples(page.url + "/", {"X-Prometheus-Scrape-Timeout-Seconds": bad})
                self.assertEqual(value(s, "statuspage_up", status_page_url=page.url + "/"), 1)
            self.assertIn("Ignoring a scrape timeout that is not a positive number", r.v.log())


class UpGauge(unittest.TestCase):

    def test_up_follows_each_read(self):
        routes = atlassian_routes()
        with FixtureServer(routes) as page, Running() as r:
            target = page.url + "/"
            cases = [
                ("a good read", atlassian_routes()["/api/v2/components.json"], 1, True),
                ("the document is gone", Route(404, b"not found"), 0, True),
                ("the document does not decode", Route(200, b"{\"components\": 7", JSON), 0, False),
                ("a good read again", atlassian_routes()["/api/v2/components.json"], 1, True),
            ]
            for name, route, up, has_components in cases:
                page.routes["/api/v2/components.json"] = route
                _, s = r.samples(target)
                self.assertEqual(value(s, "statuspage_up", status_page_url=target), up, name)
                self.assertEqual(bool(series(s, "statuspage_component")), has_components, name)

    def test_a_page_of_no_known_engine_reads_as_down(self):
        with FixtureServer({"/": Route(200, b"<html>plain</html>", HTML)}) as page, Running() as r:
            target = page.url + "/"
            fams, s = r.samples(target)
            self.assertEqual(value(s, "statuspage_up", status_page_url=target), 0)
            self.assertEqual(value(s, "statuspage_component", component="unknown", service="unknown",
                                   status_page_url=target), 0)
            _, _, body = r.probe(target)
            self.assertIn("# HELP statuspage_up Whether the last read of the status page "
                          "succeeded (1) or failed (0).", body)


class Isolation(unittest.TestCase):

    PROCESS_FAMILIES = {"statuspage_json_parse_failures_total",
                        "statuspage_type_detection_failures_total",
                        "vantel_targets_forgotten_total", "vantel_requests_total",
                        "vantel_request_duration_seconds"}

    def check(self, options, isolated):
        with FixtureServer(statusio_routes()) as a, FixtureServer(atlassian_routes()) as b, \
                Running(*options) as r:
            r.samples(a.url + "/")
            r.samples(b.url + "/")
            fams, s = r.samples(b.url + "/")
            want = {b.url + "/"} if isolated else {a.url + "/", b.url + "/"}
            for family in ["statuspage_component", "statuspage_overall",
                           "statuspage_fetch_duration_seconds", "statuspage_up"]:
                self.assertEqual(urls(s, family), want, family)
            self.assertIn("vantel_build_info", fams)
            if isolated:
                self.assertFalse(self.PROCESS_FAMILIES & set(fams), fams)
            else:
                self.assertLessEqual(self.PROCESS_FAMILIES, set(fams))
            status, _, body = r.v.request("GET", "/metrics")
            self.assertEqual(status, 200)
            fams, s = parse(body.decode())
            if isolated:
                # The metrics path is where the process-wide families are,
                # even without a page of its own.
                self.assertLessEqual(self.PROCESS_FAMILIES, set(fams))
                self.assertGreater(sum(v for (n, _), v in s.items() if n == "vantel_requests_total"), 0)
            else:
                self.assertEqual(fams, [])

    def test_isolated_replies_hold_only_the_probed_page(self):
        self.check(["--probe.isolated"], True)

    def test_the_configuration_file_can_ask_for_it(self):
        self.check([], False)
        with FixtureServer(statusio_routes()) as a, \
                Running(config_extra="probe:\n  isolated: true\n") as r:
            fams, _ = r.samples(a.url + "/")
            self.assertNotIn("vantel_requests_total", fams)

    def test_the_command_line_wins_over_the_file(self):
        with FixtureServer(statusio_routes()) as a, \
                Running("--no-probe.isolated", config_extra="probe:\n  isolated: true\n") as r:
            r.samples(a.url + "/")
            fams, _ = r.samples(a.url + "/")
            self.assertIn("vantel_requests_total", fams)


class Forgetting(unittest.TestCase):

    def test_beyond_the_bound_the_least_recently_collected_page_goes(self):
        with FixtureServer(statusio_routes()) as a, FixtureServer(statusio_routes()) as b, \
                FixtureServer(statusio_routes()) as c, Running("--probe.max-targets=2") as r:
            pages = [p.url + "/" for p in (a, b, c)]
            r.samples(pages[0])
            r.samples(pages[1])
            r.samples(pages[0])  # b is now the least recently collected
            _, s = r.samples(pages[2])
            self.assertEqual(urls(s, "statuspage_component"), {pages[0], pages[2]})
            self.assertEqual(value(s, "vantel_targets_forgotten_total"), 1)
            self.assertIn("Forgetting the series of a status page", r.v.log())
            # A forgotten page is detected anew when it comes back.
            detections = r.v.log().count("Detected Status.io page")
            r.samples(pages[1])
            self.assertEqual(r.v.log().count("Detected Status.io page"), detections + 1)

    def test_the_metrics_path_page_is_never_forgotten(self):
        with FixtureServer(statusio_routes()) as home, FixtureServer(statusio_routes()) as a, \
                FixtureServer(statusio_routes()) as b, \
                Running("--probe.max-targets=1", "--scrape_uri", home.url + "/") as r:
            r.v.request("GET", "/metrics")
            r.samples(a.url + "/")
            _, s = r.samples(b.url + "/")
            self.assertEqual(urls(s, "statuspage_up"), {home.url + "/", b.url + "/"})
            _, _, body = r.v.request("GET", "/metrics")
            self.assertIn(home.url + "/", body.decode())

    def test_a_page_not_collected_within_the_ttl_goes(self):
        with FixtureServer(statusio_routes()) as a, FixtureServer(statusio_routes()) as b, \
                Running("--probe.series-ttl=1s") as r:
            r.samples(a.url + "/")
            time.sleep(1.3)
            _, s = r.samples(b.url + "/")
            self.assertEqual(urls(s, "statuspage_up"), {b.url + "/"})
            self.assertIn("not collected within the series time-to-live", r.v.log())

    def test_made_up_targets_do_not_grow_the_reply(self):
        plain = {"/": Route(200, b"<html>nothing here</html>", HTML)}
        with FixtureServer(plain) as page, Running("--probe.max-targets=20") as r:
            for i in range(60):
                r.probe(f"{page.url}/made-up-{i}")
            _, s = r.samples(f"{page.url}/last")
            self.assertEqual(len(urls(s, "statuspage_up")), 20)
            self.assertEqual(len(urls(s, "statuspage_component")), 20)
            self.assertEqual(value(s, "vantel_targets_forgotten_total"), 41)


class Redetection(unittest.TestCase):

    def test_a_vendor_that_moves_engine_is_detected_again(self):
        with FixtureServer(atlassian_routes()) as page, Running() as r:
            target = page.url + "/"
            _, s = r.samples(target)
            self.assertEqual(value(s, "statuspage_up", status_page_url=target), 1)
            self.assertEqual(r.v.log().count("Detected StatusPage.io page"), 1)
            page.routes.clear()
            page.routes.update(statusio_routes())
            for _ in range(3):
                _, s = r.samples(target)
                self.assertEqual(value(s, "statuspage_up", status_page_url=target), 0)
            self.assertEqual(r.v.log().count(
                "The status page no longer reads as its engine; detecting it again"), 1)
            _, s = r.samples(target)
            self.assertEqual(value(s, "statuspage_up", status_page_url=target), 1)
            self.assertIn("Detected Status.io page", r.v.log())
            self.assertIn("API", [c["component"] for c in series(s, "statuspage_component")
                                  if c["status_page_url"] == target])

    def test_transport_failures_alone_do_not_send_a_page_back(self):
        with FixtureServer(atlassian_routes()) as page, Running() as r:
            target = page.url + "/"
            r.samples(target)
            page.routes["/api/v2/components.json"] = Route(200, b"{}", JSON, delay=20)
            for _ in range(4):
                r.samples(target, {"X-Prometheus-Scrape-Timeout-Seconds": "1.2"})
            self.assertNotIn("detecting it again", r.v.log())
            self.assertEqual(r.v.log().count("Detected StatusPage.io page"), 1)


class KeptConnections(unittest.TestCase):

    def routes(self):
        return {
            "/api/v2/components.json": Route(200, fixture("atlassian", "components.json"), JSON),
            "/api/v2/summary.json": Route(200, fixture("atlassian", "summary.json"), JSON),
        }

    def connections_per_probe(self, *options):
        with FixtureServer(self.routes()) as page, Running(*options) as r:
            target = page.url + "/"
            seen = []
            for _ in range(5):
                status, _, body = r.probe(target)
                self.assertEqual(status, 200)
                self.assertIn(f'statuspage_up{{status_page_url="{target}"}} 1', body)
                with page.lock:
                    seen.append(len(page.connections))
            return seen

    def test_later_collections_use_the_connections_earlier_ones_left(self):
        seen = self.connections_per_probe()
        # Detection and the first reads open what they need; after that the
        # page's collections run on connections already open.
        self.assertEqual(seen[1:], [seen[1]] * 4, seen)
        self.assertLessEqual(seen[-1], 4, seen)

    def test_without_idle_time_each_collection_connects_again(self):
        seen = self.connections_per_probe("--probe.idle-connection-timeout=0s")
        self.assertEqual([b - a for a, b in zip(seen, seen[1:])], [2] * 4, seen)


class RequestsInFlight(unittest.TestCase):

    def test_beyond_the_bound_scrapes_get_503_while_health_stays_fast(self):
        slow = {"/": Route(200, fixture("statusio", "page.html"), HTML, delay=3)}
        # The operator's bound on scrapes, and the bound on threads serving
        # them: either way the refusal is a 503 that says when to come back,
        # and it is counted under its limit.
        for option, reason in (("--web.max-requests=2", "max_requests"),
                               ("--web.max-connections=2", "max_connections")):
            with self.subTest(option=option), FixtureServer(slow) as page, \
                    Running(option) as r:
                held = []
                for _ in range(2):
                    t = threading.Thread(target=r.probe, args=(page.url + "/",))
                    t.start()
                    held.append(t)
                self.assertTrue(wait_for(lambda: page.count("GET", "/") >= 2, timeout=10))
                status, headers, body = r.probe(page.url + "/")
                self.assertEqual(status, 503)
                self.assertIn("too many requests in flight", body)
                self.assertEqual(headers.get("retry-after"), "1")
                status, _, body = r.v.request("GET", "/metrics")
                self.assertEqual(status, 503)
                for path in ["/healthz", "/"]:
                    status, _, took = r.timed(path)
                    self.assertEqual(status, 200, path)
                    self.assertLess(took, 1.0, path)
                for t in held:
                    t.join()
                # The probe and the metrics path were refused.
                status, _, body = r.probe(page.url + "/")
                self.assertEqual(status, 200)
                counts = dict(re.findall(
                    r'^vantel_web_refused_requests_total\{reason="(\w+)"\} (\S+)$', body, re.M))
                want = {"max_requests": "0", "max_connections": "0", "rate_limit": "0"}
                want[reason] = "2"
                self.assertEqual(counts, want)

    def test_a_flood_of_new_targets_does_not_grow_the_threads_without_bound(self):
        with SilentPage() as page, Running() as r:
            n = 150
            peak = [0]
            done = threading.Event()

            def watch():
                while not done.is_set():
                    peak[0] = max(peak[0], r.v.status_field("Threads"))
                    time.sleep(0.05)

            watcher = threading.Thread(target=watch)
            watcher.start()
            threads = [threading.Thread(target=r.probe,
                                        args=(f"{page.url}flood-{i}",),
                                        kwargs={"headers": {"X-Prometheus-Scrape-Timeout-Seconds": "4"}})
                       for i in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            done.set()
            watcher.join()
            # One thread per connection, and at most two probes each for 64
            # detections: without that bound, two more per connection.
            self.assertLess(peak[0], n + 2 * 64 + 30)
            self.assertGreater(peak[0], n / 2)  # the flood did arrive at once


class Debug(unittest.TestCase):

    def test_debug_output_tells_the_collection_then_gives_the_metrics(self):
        with FixtureServer(atlassian_routes()) as page, Running() as r:
            target = page.url.replace("http://", "http://user:secret@") + "/"
            shown = page.url.replace("http://", "http://user:xxxxx@") + "/"
            path = "/probe?debug=true&target=" + quote(target, safe="")
            traces = []
            for _ in range(2):
                status, headers, body = r.v.request(
                    "GET", path, headers={"X-Prometheus-Scrape-Timeout-Seconds": "5"})
                self.assertEqual(status, 200)
                self.assertTrue(headers["content-type"].startswith("text/plain"))
                text = body.decode()
                self.assertNotIn("secret", text)
                trace, _, metrics = text.partition("\n\n")
                traces.append(trace)
                _, s = parse(metrics)
                self.assertEqual(value(s, "statuspage_up", status_page_url=shown), 1)
            first, second = traces
            self.assertIn(f'msg="collecting" target={shown} deadline="in ', first)
            self.assertIn('msg="engine" engine=atlassian from_cache=false', first)
            self.assertRegex(first, r'msg="request" method=HEAD url=\S+/api/v2/components.json '
                                    r'attempt=1 status=200 duration=\S+ms bytes=0')
            self.assertIn('msg="read" service=', first)
            self.assertIn('engine_matched=true', first)
            self.assertIn('msg="engine" engine=atlassian from_cache=true', second)
            self.assertRegex(second, r'msg="request" method=GET url=\S+/api/v2/components.json '
                                     r'attempt=1 status=200 duration=\S+ms bytes=[1-9]')
            # Without debug=true the reply is the usual exposition.
            status, headers, body = r.probe(target)
            self.assertTrue(body.startswith("# HELP"))

    def test_the_landing_page_links_an_example(self):
        with Running() as r:
            _, _, body = r.v.request("GET", "/")
            self.assertIn("debug=true", body.decode())


if __name__ == "__main__":
    unittest.main()
