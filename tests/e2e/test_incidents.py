"""Incidents and maintenances through the real binary, from local fixture
pages of both engines."""

import unittest

from expo import parse, series, value
from fixture import FixtureServer, Route, fixture
import vantelproc

JSON = {"Content-Type": "application/json; charset=utf-8"}
HTML = {"Content-Type": "text/html; charset=utf-8"}
PAGE_ID = "5c9b1e2f3a4d5e6f7a8b9c0d"

INCIDENT_FAMILIES = [
    "statuspage_incidents", "statuspage_incident_info",
    "statuspage_incident_started_timestamp_seconds", "statuspage_maintenances",
    "statuspage_maintenance_info", "statuspage_maintenance_start_timestamp_seconds",
    "statuspage_maintenance_end_timestamp_seconds",
]


def sample(samples, family, labels):
    """The value of the series with exactly these labels (which may include
    one called "name"), or None."""
    for (n, ls), v in samples.items():
        if n == family and dict(ls) == labels:
            return v
    return None


def atlassian_routes(summary="summary.json"):
    routes = {
        "/api/v2/components.json": Route(200, fixture("atlassian", "components.json"), JSON),
        "/api/v2/status.json": Route(200, fixture("atlassian", "status.json"), JSON),
    }
    if summary:
        routes["/api/v2/summary.json"] = Route(200, fixture("atlassian", summary), JSON)
    return routes


class Running(vantelproc.Running):

    def probe(self, target):
        status, _, text = super().probe(target)
        assert status == 200, text
        return text


class Atlassian(unittest.TestCase):

    def test_the_summary_gives_incidents_and_maintenances_and_replaces_them(self):
        with FixtureServer(atlassian_routes()) as page, Running() as r:
            target = page.url + "/"
            body = r.probe(target)
            _, s = parse(body)
            self.assertEqual(value(s, "statuspage_incidents", service="Acme Cloud",
                                   status_page_url=target, impact="major"), 1)
            self.assertEqual(value(s, "statuspage_incidents", service="Acme Cloud",
                                   status_page_url=target, impact="critical"), 0)
            self.assertEqual(sample(s, "statuspage_incident_info", {
                "service": "Acme Cloud", "status_page_url": target, "id": "inc00000001",
                "name": "Elevated API error rates", "impact": "major", "status": "identified"}), 1)
            self.assertEqual(value(s, "statuspage_incident_started_timestamp_seconds",
                                   status_page_url=target, id="inc00000001"), 1709286900)
            self.assertEqual(value(s, "statuspage_maintenances", service="Acme Cloud",
                                   status_page_url=target, status="verifying"), 0)
            self.assertEqual(sample(s, "statuspage_maintenance_info", {
                "service": "Acme Cloud", "status_page_url": target, "id": "mnt00000002",
                "name": "Network upgrade in eu-west", "status": "in_progress"}), 1)
            self.assertEqual(value(s, "statuspage_maintenance_end_timestamp_seconds",
                                   status_page_url=target, id="mnt00000002"), 1709296200)
            # The summary stands in for the status document: no request more.
            self.assertEqual(page.count("GET", "/api/v2/summary.json"), 1)
            self.assertEqual(page.count("GET", "/api/v2/status.json"), 0)
            self.assertEqual(value(s, "statuspage_overall", service="Acme Cloud",
                                   status_page_url=target), 4)
            self.assertIn("# HELP statuspage_incident_info An unresolved incident (value 1) with "
                          "its name, impact and stage.", body)

            page.routes["/api/v2/summary.json"] = Route(
                200, fixture("atlassian", "summary_one_resolved.json"), JSON)
            _, s = parse(r.probe(target))
            self.assertEqual([i["id"] for i in series(s, "statuspage_incident_info")], ["inc00000002"])
            self.assertEqual([i["id"] for i in series(s, "statuspage_incident_started_timestamp_seconds")],
                             ["inc00000002"])
            self.assertEqual(value(s, "statuspage_incidents", service="Acme Cloud",
                                   status_page_url=target, impact="major"), 0)

    def test_a_page_without_a_summary_reads_as_before(self):
        with FixtureServer(atlassian_routes(summary=None)) as page, Running() as r:
            target = page.url + "/"
            fams, s = parse(r.probe(target))
            for family in INCIDENT_FAMILIES:
                self.assertNotIn(family, fams)
            self.assertEqual(page.count("GET", "/api/v2/status.json"), 1)
            self.assertEqual(value(s, "statuspage_overall", service="Acme Cloud",
                                   status_page_url=target), 4)
            self.assertEqual(value(s, "statuspage_up", status_page_url=target), 1)

    def test_switched_off_the_requests_are_those_of_before(self):
        with FixtureServer(atlassian_routes()) as page, Running("--no-collect.incidents") as r:
            fams, _ = parse(r.probe(page.url + "/"))
            for family in INCIDENT_FAMILIES:
                self.assertNotIn(family, fams)
            self.assertEqual(page.count("GET", "/api/v2/summary.json"), 0)
            self.assertEqual(page.count("GET", "/api/v2/status.json"), 1)
            self.assertEqual(page.count("GET", "/api/v2/components.json"), 1)

    def test_a_summary_that_does_not_decode_keeps_the_last_series_and_counts(self):
        with FixtureServer(atlassian_routes()) as page, Running() as r:
            target = page.url + "/"
            r.probe(target)
            page.routes["/api/v2/summary.json"] = Route(200, b'{"incidents": [', JSON)
            _, s = parse(r.probe(target))
            self.assertEqual(len(series(s, "statuspage_incident_info")), 2)
            self.assertEqual(value(s, "statuspage_up", status_page_url=target), 1)
            _, s = parse(r.probe(target))
            self.assertEqual(value(s, "statuspage_incidents_fetch_failures_total"), 1)
            # The overall state still came, from the status document.
            self.assertEqual(value(s, "statuspage_overall", service="Acme Cloud",
                                   status_page_url=target), 4)


class StatusIO(unittest.TestCase):

    def test_the_status_api_gives_incidents_and_maintenances(self):
        api_routes = {f"/1.0/status/{PAGE_ID}": Route(200, fixture("statusio", "status_api.json"), JSON)}
        # The fixture front page with the history link hosted pages have.
        page_html = fixture("statusio", "page.html").replace(
            b"</body>", f'<footer><a href="/pages/history/{PAGE_ID}">History</a></footer></body>'.encode())
        page_routes = {"/": Route(200, page_html, HTML)}
        with FixtureServer(api_routes) as api, FixtureServer(page_routes) as page, \
                Running("--statusio.api-url", api.url + "/") as r:
            target = page.url + "/"
            _, s = parse(r.probe(target))
            self.assertEqual(api.count("GET", f"/1.0/status/{PAGE_ID}"), 1)
            self.assertEqual(sample(s, "statuspage_incident_info", {
                "service": "Acme", "status_page_url": target, "id": "5c9b1e2f3a4d5e6f7a8b1001",
                "name": "API errors in eu-west", "impact": "partial_service_disruption",
                "status": "identified"}), 1)
            self.assertEqual(value(s, "statuspage_maintenance_start_timestamp_seconds",
                                   status_page_url=target, id="5c9b1e2f3a4d5e6f7a8b2001"), 1709686800)
            self.assertEqual(value(s, "statuspage_maintenances", service="Acme",
                                   status_page_url=target, status="scheduled"), 1)

            # The API failing leaves the components, and the last series.
            api.routes[f"/1.0/status/{PAGE_ID}"] = Route(500, b"down", JSON)
            r.probe(target)
            _, s = parse(r.probe(target))
            self.assertIn("API", [c["component"] for c in series(s, "statuspage_component")])
            self.assertEqual(len(series(s, "statuspage_incident_info")), 1)
            self.assertEqual(value(s, "statuspage_incidents_fetch_failures_total"), 1)
            self.assertIn("Error fetching incidents and maintenances", r.v.log())

    def test_a_page_without_an_id_makes_no_api_request(self):
        with FixtureServer({}) as api, \
                FixtureServer({"/": Route(200, fixture("statusio", "page.html"), HTML)}) as page, \
                Running("--statusio.api-url", api.url) as r:
            fams, _ = parse(r.probe(page.url + "/"))
            self.assertEqual(api.requests, [])
            self.assertNotIn("statuspage_incident_info", fams)


if __name__ == "__main__":
    unittest.main()
