"""The program's /metrics as a test reads them."""

import re
import urllib.request


def metrics_now(address):
    """The metrics at `address` now: {(name, ((label, value), ...)): value}."""
    with urllib.request.urlopen(f"http://{address}/metrics", timeout=5) as r:
        text = r.read().decode()
    series = {}
    for line in text.splitlines():
        m = re.match(r"^(\w+)(?:\{(.*)\})? (\S+)$", line)
        if m:
            labels = tuple(sorted(re.findall(r'(\w+)="([^"]*)"', m.group(2) or "")))
            series[(m.group(1), labels)] = float(m.group(3))
    return series
