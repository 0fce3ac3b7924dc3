"""A real Prometheus scrapes vantel's metrics path and its /probe endpoint."""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from fixture import FixtureServer, Route, fixture
from vantelproc import Vantel, free_port

PROMETHEUS = shutil.which("prometheus")


def scrape_config(vantel_port, pages):
    """A job for the metrics path and a probe job relabelling `pages` onto
    /probe, scraped every second."""
    return f"""
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: vantel
    static_configs:
      - targets: ["127.0.0.1:{vantel_port}"]
  - job_name: probe
    metrics_path: /probe
    static_configs:
      - targets: {json.dumps(pages)}
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: 127.0.0.1:{vantel_port}
"""


@contextlib.contextmanager
def prometheus(data, config_text, flags=()):
    """A Prometheus on a free port with `config_text`, storing under `data`;
    yields its port and stops it at the end."""
    port = free_port()
    config = os.path.join(data, "prometheus.yml")
    with open(config, "w") as f:
        f.write(config_text)
    prom = subprocess.Popen(
        [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={data}/tsdb",
         f"--web.listen-address=127.0.0.1:{port}", *flags],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield port
    finally:
        prom.send_signal(signal.SIGTERM)
        try:
            prom.wait(timeout=20)
        except subprocess.TimeoutExpired:
            prom.kill()
            prom.wait()


def wait_for_queries(prom_port, wanted, timeout=90):
    """Asks each query until it answers something; returns what answered,
    and the query function."""
    def query(q):
        url = f"http://127.0.0.1:{prom_port}/api/v1/query?" + urllib.parse.urlencode({"query": q})
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.load(r)["data"]["result"]

    deadline = time.time() + timeout
    results = {}
    while time.time() < deadline and len(results) < len(wanted):
        for key, q in wanted.items():
            if key in results:
                continue
            try:
                r = query(q)
            except OSError:
                r = []
            if r:
                results[key] = r
        time.sleep(0.5)
    return results, query


@unittest.skipIf(PROMETHEUS is None, "prometheus is not installed")
class PrometheusScrapes(unittest.TestCase):
    def test_both_endpoints_are_scraped_as_text(self):
        self.scrape_both_endpoints([], le="1024")

    def test_both_endpoints_are_scraped_as_protobuf(self):
        # With native histograms on, Prometheus asks for the delimited
        # protocol-buffer format first.
        # Bucket bounds read from protocol buffers come out as "1024.0", from
        # the text format as written ("1024"): that tells which one was used.
        self.scrape_both_endpoints(["--enable-feature=native-histograms"], le="1024.0")

    def scrape_both_endpoints(self, flags, le):
        routes = {
            "/api/v2/components.json": Route(200, fixture("atlassian", "components_with_status.json"),
                                             {"Content-Type": "application/json"}),
        }
        with FixtureServer(routes) as page, Vantel() as v, tempfile.TemporaryDirectory() as data:
            v.args += ["--scrape_uri", page.url + "/"]
            v.start().wait_listening()
            with prometheus(data, scrape_config(v.port, [page.url + "/"]), flags) as prom_port:
                wanted = {
                    "up_vantel": 'up{job="vantel"} == 1',
                    "up_probe": 'up{job="probe"} == 1',
                    "components": 'count(statuspage_component{job="vantel"})',
                    "probe_build_info": 'vantel_build_info{job="probe",path="vantel"}',
                    "requests": 'vantel_requests_total{job="vantel",url="/probe"}',
                    "buckets": 'vantel_request_size_bytes_bucket{job="vantel",le="%s"}' % le,
                }
                results, query = wait_for_queries(prom_port, wanted)
                self.assertEqual(set(results), set(wanted), results)
                self.assertGreater(float(results["components"][0]["value"][1]), 0)
                self.assertEqual(query('vantel_build_info{job="vantel"}'), [])
            v.signal(signal.SIGTERM)
            code, _, _ = v.finish()
            self.assertEqual(code, 0)


@unittest.skipIf(PROMETHEUS is None, "prometheus is not installed")
class IsolatedProbes(unittest.TestCase):
    def test_each_pages_series_arrive_once(self):
        atlassian = {"/api/v2/components.json": Route(
            200, fixture("atlassian", "components_with_status.json"), {"Content-Type": "application/json"})}
        statusio = {"/": Route(200, fixture("statusio", "page.html"), {"Content-Type": "text/html"})}
        with FixtureServer(atlassian) as a, FixtureServer(statusio) as b, Vantel() as v, \
                tempfile.TemporaryDirectory() as data:
            v.args += ["--probe.isolated"]
            v.start().wait_listening()
            pages = sorted([a.url + "/", b.url + "/"])
            with prometheus(data, scrape_config(v.port, pages)) as prom_port:
                wanted = {
                    "up": 'count(up{job="probe"} == 1) == 2',
                    "pages_up": 'count(statuspage_up{job="probe"} == 1) == 2',
                    "requests": 'vantel_requests_total{job="vantel"}',
                }
                results, query = wait_for_queries(prom_port, wanted)
                self.assertEqual(set(results), set(wanted), results)
                # Each page's series come from its own probe only: one
                # overall series per page, under that page's instance.
                overall = query('statuspage_overall{job="probe"}')
                self.assertEqual(sorted(o["metric"]["status_page_url"] for o in overall), pages)
                for o in overall:
                    self.assertEqual(o["metric"]["instance"], o["metric"]["status_page_url"])
                # Without isolation each instance would hold both pages.
                strays = query('count(statuspage_component{job="probe"}) by (instance, status_page_url)')
                self.assertEqual(sorted(r["metric"]["instance"] for r in strays), pages)
                for r in strays:
                    self.assertEqual(r["metric"]["instance"], r["metric"]["status_page_url"])
                # The process-wide families come from the metrics path alone.
                self.assertEqual(query('vantel_requests_total{job="probe"}'), [])
                self.assertEqual(query('statuspage_json_parse_failures_total{job="probe"}'), [])


if __name__ == "__main__":
    unittest.main()
