"""Scrapes and probes of the real binary against loopback fixture pages."""

import signal
import socket
import unittest

from expo import parse, series, value
from fixture import FixtureServer, Route, fixture
from vantelproc import Vantel, free_port

ATLASSIAN_JSON = (
    '{"page":{"id":"x","name":"Acme"},"components":[]}'
)


def closed_port_url():
    port = free_port()  # nothing listens there once the probe socket is closed
    return f"http://127.0.0.1:{port}/"


class WithVantel(unittest.TestCase):
    """Each test gets its own running vantel."""

    def setUp(self):
        self.v = Vantel().start().wait_listening()

    def tearDown(self):
        self.v.signal(signal.SIGTERM)
        self.v.finish()
        self.v.close()

    def probe(self, target, headers=None):
        from urllib.parse import quote
        status, hdrs, body = self.v.request("GET", "/probe?target=" + quote(target, safe=""),
                                            headers=headers, timeout=30)
        self.assertEqual(status, 200, body)
        return hdrs, body.decode()

    def samples(self, target):
        return parse(self.probe(target)[1])[1]


class Collector(WithVantel):

    def test_metrics_path_without_any_target_writes_nothing(self):
        status, headers, body = self.v.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")
        self.assertEqual(headers["content-type"],
                         "text/plain; version=0.0.4; charset=utf-8; escaping=underscores")
        self.assertIn("No target URL provided, skipping status page check", self.v.log())

    def test_unknown_engine_counts_on_the_next_collection(self):
        target = closed_port_url()
        _, first = self.probe(target)
        fams, s = parse(first)
        self.assertEqual(value(s, "statuspage_type_detection_failures_total"), 0)
        self.assertEqual(value(s, "vantel_build_info", checksum="", path="vantel", version="(devel)"), 1)
        self.assertEqual(value(s, "statuspage_component", component="unknown", service="unknown",
                               status_page_url=target), 0)
        self.assertEqual(value(s, "statuspage_overall", service="unknown", status_page_url=target), 0)
        self.assertIsNotNone(value(s, "statuspage_fetch_duration_seconds", status_page_url=target))
        self.assertEqual([x for x in series(s, "vantel_requests_total") if x.get("code") == "500"], [])
        self.assertEqual(fams, sorted(fams))

        _, second = self.probe(target)
        _, s = parse(second)
        self.assertEqual(value(s, "statuspage_type_detection_failures_total"), 1)
        host = self.v_host()
        self.assertEqual(value(s, "vantel_requests_total", code="500", host=host, method="GET",
                               url="/probe"), 1)
        self.assertIn(f"Unknown status page type for URL:{target}", self.v.log())

    def v_host(self):
        # The test's config sets only the port, so the host label is ":<port>".
        return f":{self.v.port}"

    def test_atlassian_page_is_detected_once_and_cached(self):
        routes = {
            "/api/v2/components.json": Route(200, ATLASSIAN_JSON,
                                             {"Content-Type": "application/json"}),
            "/": Route(200, "<html><body>plain page</body></html>",
                       {"Content-Type": "text/html"}),
        }
        with FixtureServer(routes) as page:
            target = page.url + "/status?x=1"
            self.probe(target)
            self.probe(target)
            self.assertEqual(page.count("HEAD", "/api/v2/components.json"), 1)
            log = self.v.log()
            self.assertEqual(log.count(f"Detected StatusPage.io pageurl{target}"), 1, log)
            # The target's own path is never sent; its query is.
            self.assertNotIn(("GET", "/status?x=1"), page.requests)
            self.assertIn(("HEAD", "/api/v2/components.json?x=1"), page.requests)

    def test_status_io_front_page_is_detected(self):
        routes = {
            "/": Route(404, "<html><body>Powered by status.io</body></html>",
                       {"Content-Type": "text/html"}),
        }
        with FixtureServer(routes) as page:
            self.probe(page.url + "/")
            self.assertIn(f"Detected Status.io pageurl{page.url}/", self.v.log())

    def test_capitalised_name_is_not_status_io(self):
        routes = {"/": Route(200, "<html>Status.io</html>", {"Content-Type": "text/html"})}
        with FixtureServer(routes) as page:
            _, body = self.probe(page.url + "/")
            _, s = parse(body)
            self.assertEqual(value(s, "statuspage_overall", service="unknown",
                                   status_page_url=page.url + "/"), 0)

    def test_request_metrics_come_from_the_hook(self):
        routes = {"/": Route(200, "x" * 3000, {"Content-Type": "text/html"})}
        with FixtureServer(routes) as page:
            self.probe(page.url + "/")
            _, body = self.probe(page.url + "/")
            _, s = parse(body)
            host = self.v_host()
            # One HEAD (404) and one GET (200) from the first collection.
            self.assertEqual(value(s, "vantel_requests_total", code="404", host=host, method="HEAD",
                                   url="/probe"), 1)
            self.assertEqual(value(s, "vantel_requests_total", code="200", host=host, method="GET",
                                   url="/probe"), 1)
            self.assertEqual(value(s, "vantel_request_size_bytes_bucket", code="200", host=host,
                                   method="GET", url="/probe", le="1024"), 1)
            self.assertEqual(value(s, "vantel_response_size_bytes_sum", code="200", host=host,
                                   method="GET", url="/probe"), 3000)
            self.assertEqual(value(s, "vantel_response_size_bytes_sum", code="404", host=host,
                                   method="HEAD", url="/probe"), 0)
            self.assertIn('le="1.048576e+06"', body)

    def test_unparsable_target_logs_twice_and_is_unknown(self):
        _, body = self.probe("http://bad host:99x/")
        self.assertEqual(self.v.log().count("Failed to parse URL"), 2)
        _, s = parse(body)
        self.assertEqual(value(s, "statuspage_overall", service="unknown",
                               status_page_url="http://bad host:99x/"), 0)

    def test_a_password_in_the_target_is_never_shown(self):
        import base64
        routes = {"/": Route(200, "<html>status.io</html>", {"Content-Type": "text/html"})}
        with FixtureServer(routes) as page:
            target = page.url.replace("http://", "http://user:s3cret@") + "/"
            shown = page.url.replace("http://", "http://user:xxxxx@") + "/"
            _, body = self.probe(target)
            self.assertNotIn("s3cret", body)
            self.assertIn(f'status_page_url="{shown}"', body)
            self.assertNotIn("s3cret", self.v.log())
            self.assertIn(shown, self.v.log())
            # The requests themselves still carry the real credentials.
            self.assertIn("Basic " + base64.b64encode(b"user:s3cret").decode(), page.authorizations)

    def test_invalid_utf8_target_keeps_serving(self):
        status, _, body = self.v.request("GET", "/probe?target=http://127.0.0.1:1/%ff%fe", timeout=30)
        self.assertEqual(status, 200, body)
        self.assertIn("\ufffd", body.decode())
        self.assertEqual(self.v.request("GET", "/healthz")[0], 200)


class Readers(WithVantel):
    """Both engines read end to end through the real binary."""

    def test_atlassian_components_and_overall(self):
        routes = {
            "/api/v2/components.json": Route(200, fixture("atlassian", "components_with_status.json"),
                                             {"Content-Type": "application/json; charset=utf-8"}),
        }
        with FixtureServer(routes) as page:
            target = page.url + "/"
            s = self.samples(target)
            comps = series(s, "statuspage_component")
            self.assertTrue(comps)
            self.assertTrue(all(c["status_page_url"] == target for c in comps))
            self.assertTrue(any(c["service"] != "unknown" for c in comps))
            self.assertIsNotNone(value(s, "statuspage_fetch_duration_seconds", status_page_url=target))
            overall = series(s, "statuspage_overall")
            self.assertEqual(len(overall), 1)
            self.assertIn("Detected StatusPage.io page", self.v.log())

    def test_status_io_components_and_overall(self):
        routes = {"/": Route(200, fixture("statusio", "page.html"),
                             {"Content-Type": "text/html; charset=utf-8"})}
        with FixtureServer(routes) as page:
            target = page.url + "/"
            s = self.samples(target)
            comps = series(s, "statuspage_component")
            self.assertTrue(comps)
            self.assertIn("API", [c["component"] for c in comps])
            self.assertEqual(len(series(s, "statuspage_overall")), 1)
            self.assertIn("Detected Status.io page", self.v.log())

    def test_series_of_every_target_ever_collected_stay(self):
        routes = {"/": Route(200, fixture("statusio", "page.html"), {"Content-Type": "text/html"})}
        with FixtureServer(routes) as a, FixtureServer(routes) as b:
            self.probe(a.url + "/")
            s = self.samples(b.url + "/")
            urls = {c["status_page_url"] for c in series(s, "statuspage_component")}
            self.assertEqual(urls, {a.url + "/", b.url + "/"})


class MetricsPathTarget(unittest.TestCase):
    def test_scrape_uri_from_the_config_file_changes_on_reload(self):
        port = free_port()
        with Vantel(port=port) as v:
            cfg_base = f"port: {port}\nlog:\n  log_path: {v.log_path}\n"
            with open(v.config_path, "w") as f:
                f.write(cfg_base + f"scrape_uri: http://127.0.0.1:{free_port()}/a\n")
            v.start().wait_listening()
            status, _, body = v.request("GET", "/metrics", timeout=30)
            self.assertEqual(status, 200)
            self.assertIn("/a", body.decode())
            with open(v.config_path, "w") as f:
                f.write(cfg_base + "scrape_uri: http://127.0.0.1:1/b\n")
            # The file is read at start and on reload, not on every scrape.
            status, _, body = v.request("GET", "/metrics", timeout=30)
            self.assertNotIn('status_page_url="http://127.0.0.1:1/b"', body.decode())
            status, _, _ = v.request("POST", "/-/reload")
            self.assertEqual(status, 200)
            status, _, body = v.request("GET", "/metrics", timeout=30)
            self.assertIn('status_page_url="http://127.0.0.1:1/b"', body.decode())
            self.assertNotIn("vantel_build_info", body.decode())
            self.assertIn("Using scrape_uri from config file: http://127.0.0.1:1/b", v.log())
            v.signal(signal.SIGTERM)
            v.finish()


if __name__ == "__main__":
    unittest.main()
