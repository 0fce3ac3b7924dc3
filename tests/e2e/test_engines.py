"""Every engine's fixture page read through the real binary: detection (or
the engine parameter), components, the overall state, incidents and
maintenances, and what a probe of an engine that does not exist gets."""

import unittest
from urllib.parse import quote

from expo import parse, series, value
from fixture import FixtureServer, Route, fixture
from vantelproc import Running

JSON = {"Content-Type": "application/json; charset=utf-8"}


def doc(engine, name):
    return Route(200, fixture(engine, name), JSON)


# name, routes, path of the target, engine parameter (None: detected),
# components {name: state}, overall, incidents, maintenances
CASES = [
    ("incidentio", {"/api/v1/summary": doc("incidentio", "summary.json")}, "/", None,
     {"Sync": 4, "Search": 2}, 4, 1, 2),
    ("instatus", {"/summary.json": doc("instatus", "summary.json")}, "/", None,
     {}, 5, 1, 1),
    ("betterstack", {"/index.json": doc("betterstack", "index.json")}, "/", None,
     {"Website": 1, "Email delivery": 3}, 3, None, None),
    ("cachet", {"/api/v1/ping": Route(200, b'{"data":"Pong!"}', JSON),
                "/api/v1/components?per_page=100&page=1": doc("cachet", "components_page1.json"),
                "/api/v1/components?per_page=100&page=2": doc("cachet", "components_page2.json"),
                "/api/v1/incidents?per_page=100&sort=id&order=desc": doc("cachet", "incidents.json"),
                "/api/v1/schedules?per_page=100&sort=id&order=desc": doc("cachet", "schedules.json")},
     "/", None, {"Website": 1, "API": 4, "Mail": 3}, 4, 1, 1),
    ("sorry", {"/api/v1/status": doc("sorry", "status.json"),
               "/api/v1/components?page=1": doc("sorry", "components.json"),
               "/api/v1/notices": doc("sorry", "notices.json")}, "/", None,
     {"Build runners": 3, "Artifact storage": 1, "Billing": 2}, 3, 1, 1),
    ("statuspal", {"/api/v2/status_pages/harbor/summary": doc("statuspal", "summary.json")},
     "/harbor", "statuspal", {"Dashboard": 1, "Webhooks": 3, "Docs": 1}, 3, 1, 1),
    ("slack", {"/api/v2.0.0/current": doc("slack", "current.json")}, "/", "slack",
     {"Files": 4, "Messaging": 4, "Workflows": 2}, 4, 1, 1),
    ("googlecloud", {"/incidents.json": doc("googlecloud", "incidents.json")}, "/", "googlecloud",
     {"Cloud Storage": 4}, 4, 1, 0),
]


class Engines(unittest.TestCase):

    def test_every_engines_fixture_reads_with_the_right_states(self):
        with Running() as r:
            for name, routes, path, engine, components, overall, incidents, maintenances in CASES:
                with self.subTest(engine=name), FixtureServer(routes) as page:
                    target = page.url + path
                    query = "/probe?target=" + quote(target, safe="")
                    if engine:
                        query += "&engine=" + engine
                    status, _, body = r.v.request("GET", query, timeout=30)
                    self.assertEqual(status, 200, body)
                    _, s = parse(body.decode())
                    self.assertEqual(value(s, "statuspage_engine_info", engine=name,
                                           status_page_url=target), 1)
                    self.assertEqual(value(s, "statuspage_up", status_page_url=target), 1)
                    got = {c["component"]: value(s, "statuspage_component", **c)
                           for c in series(s, "statuspage_component")
                           if c["status_page_url"] == target}
                    self.assertEqual(got, components)
                    overall_series = [o for o in series(s, "statuspage_overall")
                                      if o["status_page_url"] == target]
                    self.assertEqual(len(overall_series), 1)
                    self.assertEqual(value(s, "statuspage_overall", **overall_series[0]), overall)
                    infos = [i for i in series(s, "statuspage_incident_info")
                             if i["status_page_url"] == target]
                    mains = [m for m in series(s, "statuspage_maintenance_info")
                             if m["status_page_url"] == target]
                    if incidents is None:
                        self.assertEqual(infos, [])
                    else:
                        self.assertEqual(len(infos), incidents)
                        self.assertEqual(len(mains), maintenances)
            # Detected engines were logged as such.
            for name in ("incidentio", "instatus", "betterstack", "cachet", "sorry"):
                self.assertIn(f"engine={name}", r.v.log())

    def test_an_engine_that_does_not_exist_is_a_400_with_the_names(self):
        with Running() as r:
            status, _, body = r.v.request(
                "GET", "/probe?target=" + quote("http://127.0.0.1:1/", safe="") + "&engine=nope")
            self.assertEqual(status, 400)
            text = body.decode()
            for name in ("atlassian", "statusio", "incidentio", "instatus", "betterstack", "cachet",
                         "sorry", "statuspal", "slack", "googlecloud"):
                self.assertIn(name, text)

    def test_a_named_engine_skips_detection(self):
        with FixtureServer({"/summary.json": doc("instatus", "summary.json")}) as page, Running() as r:
            target = page.url + "/"
            status, _, _ = r.v.request(
                "GET", "/probe?target=" + quote(target, safe="") + "&engine=instatus", timeout=30)
            self.assertEqual(status, 200)
            self.assertEqual(page.count("HEAD", "/api/v2/components.json"), 0)
            self.assertEqual(page.count("GET", "/summary.json"), 1)

    def test_a_page_of_the_wrong_shape_is_a_failed_read(self):
        routes = {"/summary.json": Route(200, b'{"page": "not an object"}', JSON)}
        with FixtureServer(routes) as page, Running() as r:
            target = page.url + "/"
            status, _, body = r.v.request(
                "GET", "/probe?target=" + quote(target, safe="") + "&engine=instatus", timeout=30)
            self.assertEqual(status, 200)
            _, s = parse(body.decode())
            self.assertEqual(value(s, "statuspage_up", status_page_url=target), 0)
            self.assertEqual(series(s, "statuspage_component"), [])


if __name__ == "__main__":
    unittest.main()
