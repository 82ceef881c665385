"""The page at the metrics address, in a real browser: Debian's chromium,
headless, driven by Playwright and told to use that browser. What it shows
is the run's figures, equal to its JSON report; it draws before the first
packet and without a sequence check; and no request leaves the machine."""

import json
import shutil
import time
import urllib.request

import jsonschema
import pytest

from support.brokers import create_topic, suite_port
from support.processes import unique
from support.reports import schema
from support.runs import consumer, drained, produce_stamped, started

METRICS = f"127.0.0.1:{suite_port(88)}"
FIELDS = ("packets", "missing", "pending", "late", "unseen", "duplicated", "reordered",
          "restarts")


@pytest.fixture(scope="module")
def browser():
    from playwright.sync_api import sync_playwright
    path = shutil.which("chromium")
    if path is None:
        pytest.fail("chromium is not installed: run scripts/setup")
    with sync_playwright() as playwright:
        # The flags keep the browser from reaching for the network on its own.
        chromium = playwright.chromium.launch(
            executable_path=path,
            args=["--disable-gpu", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--no-first-run"])
        yield chromium
        chromium.close()


def opened(browser):
    """A page at the metrics address, with every request it makes and every
    error its script raised."""
    page = browser.new_page()
    page.requests, page.errors = [], []
    page.on("request", lambda request: page.requests.append(request.url))
    page.on("pageerror", lambda error: page.errors.append(str(error)))
    page.goto(f"http://{METRICS}/")
    return page


def text_of(page, selector):
    return page.locator(selector).inner_text(timeout=10_000)


def test_the_page_shows_what_the_run_reports(procs, broker, browser, tmp_path):
    topic = unique("page")
    create_topic(broker, topic, partitions=2)
    path = tmp_path / "run.json"
    run = started(consumer(procs, broker, topic, unique("g"), "--check-sequence",
                           "--metrics", METRICS, "--report-json", str(path)), topic, 2)
    # Values with gaps and a repeat, stamped minutes ago, then some stamped
    # now: the old ones are lined up while the run goes on.
    now = int(time.time() * 1000)
    old = [v for v in range(2000) if v % 101 != 7] + [1990]
    produce_stamped(broker, topic, old, lambda i: now - 180_000 + i * 20)
    produce_stamped(broker, topic, range(2000, 2100), lambda i: now)
    sent = len(old) + 100
    drained(run)
    page = opened(browser)
    page.wait_for_function(
        f"document.getElementById('packets') && "
        f"document.getElementById('packets').textContent === '{sent}'", timeout=20_000)
    # The live figures, as the page draws them, once they are final (the
    # watermark past them all) and stand still.
    page.wait_for_function(
        "(() => { const at = f => document.querySelector("
        "'tr[data-source=\"totals\"] td[data-field=\"' + f + '\"]');"
        " return at('pending') !== null && at('pending').textContent === '0'"
        " && at('missing').textContent === '20'; })()", timeout=20_000)
    page.wait_for_timeout(1500)
    shown = {f: int(text_of(page, f'tr[data-source="totals"] td[data-field="{f}"]'))
             for f in FIELDS}
    source = {f: int(text_of(page, f'tr[data-source="1/0"] td[data-field="{f}"]'))
              for f in FIELDS}
    partitions = {p: int(text_of(page, f'tr[data-partition="{p}"] td[data-field="packets"]'))
                  for p in (0, 1)}
    lags = [text_of(page, f'tr[data-partition="{p}"] td[data-field="lag"]') for p in (0, 1)]
    undecodable = int(text_of(page, "#undecodable"))
    with urllib.request.urlopen(f"http://{METRICS}/status.json", timeout=5) as r:
        status = json.load(r)
    jsonschema.validate(status, schema("status.schema.json"))
    assert status["sequence"]["totals"] == shown
    # Each chart drew a line, or says it has too few samples yet.
    charts = [page.locator(f"svg#{c} polyline, svg#{c} text").count() for c in ("rate", "missing")]
    page.screenshot(path=str(tmp_path / "page.png"), full_page=True)
    requests, errors = page.requests, page.errors
    page.close()
    assert run.stop() == 0
    report = json.loads(path.read_text())
    totals = report["sequence"]["totals"]
    assert shown == {f: totals[f] for f in FIELDS}, (shown, totals)
    assert totals["missing"] == 20 and totals["duplicated"] == 1
    reported = next(s for s in report["sequence"]["sources"] if s["telescopeId"] == 1)
    assert source == {f: reported[f] for f in FIELDS}
    assert partitions == {p["partition"]: p["packets"] for p in report["partitions"]}
    assert lags == ["0", "0"] and undecodable == report["undecodable"] == 0
    assert all(charts) and errors == []
    assert requests and all(url.startswith(f"http://{METRICS}/") for url in requests), requests


def test_the_page_draws_before_the_first_packet_and_without_a_check(procs, broker, browser):
    topic = create_topic(broker, unique("empty"))
    run = started(consumer(procs, broker, topic, unique("g"), "--metrics", METRICS), topic)
    page = opened(browser)
    page.wait_for_selector("#no-sequence", timeout=10_000)
    with urllib.request.urlopen(f"http://{METRICS}/status.json", timeout=5) as r:
        jsonschema.validate(json.load(r), schema("status.schema.json"))
    assert text_of(page, "#packets") == "0"
    assert text_of(page, 'tr[data-partition="0"] td[data-field="packets"]') == "0"
    assert text_of(page, 'tr[data-partition="0"] td[data-field="age-median"]') == "–"
    assert page.locator("svg#rate text, svg#rate polyline").count() >= 1
    assert page.errors == []
    page.close()
    assert run.stop() == 0
