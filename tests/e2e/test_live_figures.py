"""The sequence check's figures while the run goes on, against the producer's
truth: live streams scraped from /metrics every second. A gap counts as
missing only once the watermark has passed it, so no scrape states more
missing than the producer lost (or the excess shows as late), and within
the lateness and 4 s of the last packet the figures are the truth. What a
member cannot see (another member's partitions, values before its start
or after its stop) is unseen, never missing."""

import json
import os
import threading
import time
import urllib.error

import pytest

from support.brokers import create_topic, suite_port
from support.metrics import metrics_now
from support.processes import unique
from support.reports import report, sequence_figures
from support.runs import consumer, producing, started, truth_of
import s22

METRICS = [f"127.0.0.1:{suite_port(91)}", f"127.0.0.1:{suite_port(92)}"]
FIGURES = ("missing", "pending", "late", "unseen", "duplicated", "reordered", "restarts")
SERIES = {"missing": "sequence_missing", "pending": "sequence_pending",
          "late": "sequence_late_total", "unseen": "sequence_unseen",
          "duplicated": "sequence_duplicated_total",
          "reordered": "sequence_reordered_total", "restarts": "sequence_restarts_total"}
# The default lateness, and how long after it the figures are final.
LATENESS, SETTLING = 5, 4


def live(address):
    """Each source's figures at `address` now: {(telescope, subtype): {figure: n}}."""
    sources = {}
    for (name, labels), value in metrics_now(address).items():
        for figure, series in SERIES.items():
            if name == "packet_consumer_" + series:
                label = dict(labels)
                key = (int(label["telescope"]), int(label["subtype"]))
                sources.setdefault(key, {})[figure] = int(value)
    return sources


def scraping(addresses, while_, every=1.0):
    """Scrapes each address every `every` s while while_() holds: a list of
    scrapes, each a list of one live() per address. A scrape refused once
    while_() no longer holds (the run ended) is left out."""
    scrapes = []
    while while_():
        try:
            scrapes.append([live(address) for address in addresses])
        except urllib.error.URLError:
            if while_():
                raise
        time.sleep(every)
    return scrapes


def settled(addresses, truth, within):
    """Scrapes until every address shows the truth with nothing pending, or
    `within` s pass: the seconds it took (None: not within), and the scrapes."""
    began = time.monotonic()
    scrapes = []
    while True:
        scrapes.append([live(address) for address in addresses])
        if all(sequence_of(one) == sequence_of(truth) and not any(f["pending"] for f in one.values())
               for one in scrapes[-1]):
            return time.monotonic() - began, scrapes
        if time.monotonic() - began > within:
            return None, scrapes
        time.sleep(0.5)


STATED = ("missing", "duplicated", "reordered", "restarts")


def sequence_of(sources):
    """The figures both the program and the producer state, of each source
    in `sources`."""
    return {key: {f: one[f] for f in STATED} for key, one in sources.items()}


def never_above(scrapes, truth, late_allowed=0):
    """No scrape stated more of a figure than the truth (missing: unless by
    what came late)."""
    for scrape in scrapes:
        for sources in scrape:
            for key, one in sources.items():
                for figure in ("duplicated", "reordered", "restarts"):
                    assert one[figure] <= truth[key][figure], (key, figure, one, truth[key])
                assert one["missing"] <= truth[key]["missing"] + late_allowed, (key, one, truth[key])


FAULTS = ["--telescopes", "2", "--drop", "0.002", "--duplicate", "0.001", "--reorder", "0.001",
          "--restart-every", "15000"]


@pytest.mark.parametrize("partitions, spread", [
    (3, ["--partitioning", "round-robin"]),
    (6, ["--partitioning", "sticky", "--chunk", "100"]),
], ids=["one-by-one", "chunks"])
def test_live_figures_never_exceed_the_truth_and_are_it_soon_after_the_last_packet(
        procs, broker, tmp_path, partitions, spread):
    topic = unique("live")
    create_topic(broker, topic, partitions)
    path = tmp_path / "run.json"
    run = started(consumer(procs, broker, topic, unique("g"), "--check-sequence",
                           "--metrics", METRICS[0], "--report-json", str(path)),
                  topic, partitions)
    producer = producing(broker, topic, "--count", "40000", "--rate", "4000", *spread, *FAULTS)
    scrapes = scraping(METRICS[:1], lambda: producer.poll() is None)
    truth = truth_of(producer)
    took, after = settled(METRICS[:1], truth, LATENESS + SETTLING)
    assert took is not None, (after[-1], truth)
    print(f"live figures final {took:.1f} s after the producer's last packet")
    assert len(scrapes) >= 5
    never_above(scrapes + after, truth)
    assert all(one["late"] == 0 for scrape in scrapes + after for one in scrape[0].values())
    assert run.stop() == 0
    assert sequence_figures(report(path)["sequence"]) == truth


def test_a_member_of_a_group_counts_nothing_missing_that_another_member_reads(
        procs, broker, tmp_path):
    # Two members of one group, a source spread one by one over their
    # partitions: each sees gaps where the other's partitions are, and
    # states them as unseen, never as missing.
    topic, group = unique("live-pair"), unique("g")
    create_topic(broker, topic, 4)
    paths = [tmp_path / "a.json", tmp_path / "b.json"]
    members = []
    for address, path in zip(METRICS, paths):
        members.append(consumer(procs, broker, topic, group, "--check-sequence",
                                "--metrics", address, "--report-json", str(path)))
        members[-1].wait_for("Got assigned: ", timeout=60)
    members[0].wait_for("Got revoked: ", timeout=60)
    members[0].wait_for("Got assigned: ", timeout=60)
    producer = producing(broker, topic, "--count", "20000", "--rate", "4000",
                         "--partitioning", "round-robin", *FAULTS)
    scrapes = scraping(METRICS, lambda: producer.poll() is None)
    truth = truth_of(producer)
    time.sleep(LATENESS + SETTLING)
    scrapes.append([live(address) for address in METRICS])
    assert all(one["missing"] == 0 for scrape in scrapes for sources in scrape
               for one in sources.values())
    for sources in scrapes[-1]:
        assert sum(one["unseen"] for one in sources.values()) > 0
        assert all(one["pending"] == 0 for one in sources.values())
    for member, path in zip(members, paths):
        assert member.stop() == 0
        totals = report(path)["sequence"]["totals"]
        assert totals["missing"] == 0 and totals["unseen"] > 0, totals
    assert sum(t["missing"] for t in truth.values()) > 0


def produce_late_partition(broker, topic, delay):
    """One source (telescope 1, kind 0), values 0 to 5,999 a millisecond
    apart over three partitions, every 101st lost; partition 2's packets
    written `delay` s after the others, with their original timestamps. The
    values lost."""
    from confluent_kafka import Producer
    producer = Producer({"bootstrap.servers": broker, "linger.ms": 5})
    start = int(time.time() * 1000)
    lost = {i for i in range(6000) if i % 101 == 50}

    def write(partitions):
        for i in range(6000):
            if i not in lost and i % 3 in partitions:
                producer.produce(topic, s22.encode(s22.packet(telescope_id=1, sub_type=0, ssc=i)),
                                 partition=i % 3, timestamp=start + i)
                producer.poll(0)
        assert producer.flush(30) == 0

    write({0, 1})
    time.sleep(delay)
    write({2})
    return len(lost)


@pytest.mark.parametrize("lateness", [20, LATENESS], ids=["within-the-lateness",
                                                          "beyond-the-lateness"])
def test_a_partition_delivered_late(procs, broker, tmp_path, lateness):
    # Delivered 10 s late: with a lateness of 20 s nothing is ever counted
    # missing that is not lost; with the default 5 s the late partition's
    # values are counted missing until they come, then as late, and the
    # final figures are the truth either way.
    topic = unique("live-late")
    create_topic(broker, topic, 3)
    path = tmp_path / "run.json"
    options = ["--lateness", str(lateness)] if lateness != LATENESS else []
    run = started(consumer(procs, broker, topic, unique("g"), "--check-sequence",
                           "--metrics", METRICS[0], "--report-json", str(path), *options),
                  topic, 3)
    lost = []
    writer = threading.Thread(
        target=lambda: lost.append(produce_late_partition(broker, topic, 10)))
    writer.start()
    scrapes = scraping(METRICS[:1], writer.is_alive)
    writer.join()
    truth = {(1, 0): {"missing": lost[0], "duplicated": 0, "reordered": 0, "restarts": 0}}
    took, after = settled(METRICS[:1], truth, lateness + SETTLING)
    assert took is not None, (after[-1], truth)
    late = after[-1][0][(1, 0)]["late"]
    if lateness > 10:
        never_above(scrapes + after, truth)
        assert late == 0
    else:
        most = max(scrape[0].get((1, 0), {"missing": 0})["missing"] for scrape in scrapes)
        assert most > lost[0] and late > 0, (most, late)
        never_above(scrapes + after, truth, late_allowed=late)
    assert run.stop() == 0
    assert report(path)["sequence"]["totals"]["missing"] == lost[0]


def test_a_run_started_at_the_end_and_stopped_mid_stream_counts_nothing_missing(
        procs, broker, tmp_path):
    # A live stream with nothing lost, one by one over six partitions: the
    # run starts at the end of each (taken at slightly different moments)
    # and stops by --duration while the stream goes on. What lies before
    # its start and after its stop in other partitions is unseen: nothing
    # is missing, live or in the report, and --fail-on missing holds.
    topic = unique("live-edges")
    create_topic(broker, topic, 6)
    producer = producing(broker, topic, "--count", "60000", "--rate", "3000",
                         "--telescopes", "2", "--partitioning", "round-robin")
    time.sleep(2)
    path = tmp_path / "run.json"
    run = consumer(procs, broker, topic, unique("g"), "--check-sequence", "--start", "end",
                   "--duration", "10", "--fail-on", "missing", "--metrics", METRICS[0],
                   "--report-json", str(path))
    run.wait_for("Got assigned: ", timeout=60)
    scrapes = scraping(METRICS[:1], lambda: run.p.poll() is None, every=0.5)
    assert run.finish(30) == 0, run.describe("exit")
    producer.terminate()
    producer.communicate(timeout=60)
    assert len(scrapes) >= 5
    assert all(one["missing"] == 0 for scrape in scrapes for one in scrape[0].values())
    data = report(path)
    assert data["stop"]["by"] == "duration"
    assert all(s["missing"] == 0 for s in data["sequence"]["sources"]), data["sequence"]
    assert data["sequence"]["totals"]["packets"] > 1000
