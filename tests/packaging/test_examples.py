"""The operator examples: Prometheus configuration and rules (checked and
unit-tested by promtool) and the Grafana dashboard, whose queries must name
only series that a running vantel really exposes."""

import json
import os
import re
import shutil
import subprocess
import unittest

from expo import parse
from fixture import FixtureServer, Route, fixture
from vantelproc import Vantel

SOURCE = os.environ.get("VANTEL_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
EXAMPLES = os.path.join(SOURCE, "examples")
PROMTOOL = shutil.which("promtool")

STATUS_NAMES = {
    "0": "Unknown", "1": "Operational", "2": "Planned Maintenance",
    "3": "Degraded Performance", "4": "Partial Outage", "5": "Major Outage",
    "6": "Security Issue",
}

PROMQL_WORDS = {
    "by", "without", "on", "ignoring", "group_left", "group_right", "bool",
    "and", "or", "unless", "offset", "inf", "nan",
}


def exposed_sample_names():
    """Sample names of a real vantel after two probes of a fixture page (the
    request metrics of a probe show in the next collection)."""
    routes = {
        "/api/v2/components.json": Route(
            200, fixture("atlassian", "components_with_status.json"),
            {"Content-Type": "application/json"}),
        "/api/v2/summary.json": Route(
            200, fixture("atlassian", "summary.json"), {"Content-Type": "application/json"}),
    }
    with FixtureServer(routes) as page, Vantel() as v:
        v.start().wait_listening()
        body = b""
        for _ in range(2):
            status, _, body = v.request("GET", "/probe?target=" + page.url + "/")
            if status != 200:
                raise AssertionError(f"probe answered {status}: {body!r}")
        _, samples = parse(body.decode())
        return {name for name, _ in samples}


_exposed = None


def exposed():
    global _exposed
    if _exposed is None:
        _exposed = exposed_sample_names()
    return _exposed


def variable_selector(query):
    """The series selector of a Grafana label_values(selector, label) query."""
    m = re.fullmatch(r"\s*label_values\((.*),\s*\w+\s*\)\s*", query)
    if not m:
        raise AssertionError(f"unexpected variable query: {query}")
    return m.group(1)


def metric_names(expr):
    """Metric names that a PromQL expression selects."""
    e = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)           # strings
    e = re.sub(r"\{[^}]*\}", "", e)                        # label matchers
    e = re.sub(r"\[[^\]]*\]", "", e)                       # ranges
    e = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", "", e)
    names = []
    for m in re.finditer(r"[a-zA-Z_:][a-zA-Z0-9_:]*", e):
        word = m.group(0)
        rest = e[m.end():].lstrip()
        if rest.startswith("(") or word.lower() in PROMQL_WORDS:
            continue
        if m.start() > 0 and (e[m.start() - 1].isdigit() or e[m.start() - 1] == "."):
            continue  # exponent or unit of a number
        names.append(word)
    return names


class PromtoolChecks(unittest.TestCase):
    def setUp(self):
        if PROMTOOL is None:
            self.skipTest("promtool is not installed (Debian package prometheus)")

    def promtool(self, *args):
        r = subprocess.run([PROMTOOL, *args], cwd=EXAMPLES, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, f"promtool {' '.join(args)}:\n{r.stdout}{r.stderr}")
        return r.stdout + r.stderr

    def test_prometheus_configuration_is_valid(self):
        self.promtool("check", "config", "prometheus.yml")

    def test_rules_are_valid(self):
        self.promtool("check", "rules", "rules.yml")

    def test_rules_unit_tests_pass(self):
        self.assertIn("SUCCESS", self.promtool("test", "rules", "rules.test.yml"))

    def test_probe_job_relabels_target_into_parameter_instance_and_exporter(self):
        try:
            import yaml
        except ImportError:
            self.skipTest("python3-yaml is not installed")
        with open(os.path.join(EXAMPLES, "prometheus.yml"), encoding="utf-8") as f:
            cfg = yaml.safe_load(f)
        jobs = {j["metrics_path"]: j for j in cfg["scrape_configs"]}
        self.assertIn("/metrics", jobs)
        relabel = jobs["/probe"]["relabel_configs"]
        steps = [(tuple(r.get("source_labels", [])), r.get("target_label")) for r in relabel]
        self.assertEqual(steps, [(("__address__",), "__param_target"),
                                 (("__param_target",), "instance"),
                                 ((), "__address__")])


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(EXAMPLES, "grafana-dashboard.json"), encoding="utf-8") as f:
            cls.dash = json.load(f)
        cls.panels = cls.dash["panels"]

    def test_has_schema_version_and_unique_panel_ids(self):
        self.assertIsInstance(self.dash.get("schemaVersion"), int)
        ids = [p.get("id") for p in self.panels]
        self.assertNotIn(None, ids)
        self.assertEqual(len(ids), len(set(ids)), ids)

    def test_every_panel_has_type_title_position_and_queries(self):
        for p in self.panels:
            with self.subTest(panel=p.get("title")):
                self.assertTrue(p.get("type"))
                self.assertTrue(p.get("title"))
                self.assertEqual(set(p["gridPos"]) >= {"h", "w", "x", "y"}, True)
                self.assertTrue(p.get("targets"))
                for t in p["targets"]:
                    self.assertTrue(t.get("expr"))

    def test_datasources_resolve_to_the_template_variable(self):
        variables = {v["name"]: v for v in self.dash["templating"]["list"]}
        ds = [v for v in variables.values() if v["type"] == "datasource"]
        self.assertEqual(len(ds), 1)
        self.assertEqual(ds[0]["query"], "prometheus")
        ref = "${" + ds[0]["name"] + "}"
        users = [p for p in self.panels] + [t for p in self.panels for t in p["targets"]] + \
                [v for v in variables.values() if v["type"] == "query"]
        for u in users:
            with self.subTest(user=u.get("title") or u.get("refId") or u.get("name")):
                self.assertEqual(u["datasource"], {"type": "prometheus", "uid": ref})
        # Every $variable used in a query is defined.
        builtin = {"__rate_interval", "__interval", "__range"}
        for p in self.panels:
            for t in p["targets"]:
                for name in re.findall(r"\$(\w+)", t["expr"]):
                    self.assertIn(name, set(variables) | builtin, t["expr"])

    def test_status_panels_map_every_code_to_its_name(self):
        mapped = 0
        for p in self.panels:
            mappings = p["fieldConfig"]["defaults"].get("mappings")
            exprs = " ".join(t["expr"] for t in p["targets"])
            if "statuspage_component" in exprs or "statuspage_overall" in exprs:
                self.assertTrue(mappings, p["title"])
                options = mappings[0]["options"]
                self.assertEqual({k: v["text"] for k, v in options.items()}, STATUS_NAMES)
                self.assertEqual(len({v["color"] for v in options.values()}), 7)
                mapped += 1
        self.assertGreaterEqual(mapped, 2)

    def test_components_are_a_state_timeline(self):
        kinds = {p["type"] for p in self.panels
                 if any("statuspage_component" in t["expr"] for t in p["targets"])}
        self.assertEqual(kinds, {"state-timeline"})

    def test_queries_name_only_series_the_exporter_exposes(self):
        names_exposed = exposed()
        used = set()
        for p in self.panels:
            for t in p["targets"]:
                names = metric_names(t["expr"])
                self.assertTrue(names, t["expr"])
                used.update(names)
        for v in self.dash["templating"]["list"]:
            if v["type"] == "query":
                used.update(metric_names(variable_selector(v["query"]["query"])))
        self.assertFalse(used - names_exposed,
                         f"not exposed by vantel: {sorted(used - names_exposed)}")
        # The dashboard shows states, durations and request rates.
        for family in ("statuspage_component", "statuspage_overall",
                       "statuspage_fetch_duration_seconds", "vantel_requests_total"):
            self.assertIn(family, used)


class Rules(unittest.TestCase):
    def test_rules_name_only_series_the_exporter_exposes(self):
        try:
            import yaml
        except ImportError:
            self.skipTest("python3-yaml is not installed")
        with open(os.path.join(EXAMPLES, "rules.yml"), encoding="utf-8") as f:
            groups = yaml.safe_load(f)["groups"]
        rules = [r for g in groups for r in g["rules"]]
        recorded = {r["record"] for r in rules if "record" in r}
        allowed = exposed() | recorded | {"up"}
        for r in rules:
            with self.subTest(rule=r.get("alert") or r.get("record")):
                names = set(metric_names(r["expr"]))
                self.assertTrue(names)
                self.assertFalse(names - allowed, sorted(names - allowed))


class MetricNameExtraction(unittest.TestCase):
    def test_table(self):
        cases = [
            ('max by (service, le) (statuspage_component{job=~"$job"})', ["statuspage_component"]),
            ("sum by (code) (rate(vantel_requests_total[$__rate_interval]))", ["vantel_requests_total"]),
            ("histogram_quantile(0.9, sum by (le) (rate(x_bucket[5m])))", ["x_bucket"]),
            ("a unless on (job) b > 1e3", ["a", "b"]),
            (variable_selector('label_values(statuspage_overall{job=~"$job"}, status_page_url)'),
             ["statuspage_overall"]),
        ]
        for expr, want in cases:
            with self.subTest(expr=expr):
                self.assertEqual(metric_names(expr), want)


if __name__ == "__main__":
    unittest.main()
