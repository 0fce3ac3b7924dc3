"""Reads the Prometheus text format into comparable samples."""

import re

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse(text):
    """Returns (families in order of their TYPE lines, {(name, labels): value})."""
    families = []
    samples = {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            families.append(line.split(" ")[2])
            continue
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if not m:
            raise ValueError(f"bad sample line: {line!r}")
        labels = tuple(LABEL.findall(m.group(3) or ""))
        samples[(m.group(1), labels)] = float(m.group(4))
    return families, samples


def value(samples, name, **labels):
    for (n, ls), v in samples.items():
        if n == name and dict(ls) == labels:
            return v
    return None


def series(samples, name):
    return [dict(ls) for (n, ls) in samples if n == name]
