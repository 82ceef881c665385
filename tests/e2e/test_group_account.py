"""The group's figures while its members run: each member keeps its account
in the group's account topic and merges every member's, so every member
states the whole group's figures (packet_consumer_group_sequence_*, the
status line, the report's "group"). Against the producer's truth: no scrape
of any member ever states more missing than was lost, and within the
lateness, the commit interval and 3 s of the last packet every member
states the truth."""

import time

import pytest
from confluent_kafka.admin import AdminClient

from support.brokers import create_topic, suite_port
from support.metrics import metrics_now
from support.processes import unique
from support.reports import report, sequence_figures
from support.runs import consumer, producing, truth_of

METRICS = [f"127.0.0.1:{suite_port(n)}" for n in (91, 92, 93)]
SERIES = {"missing": "group_sequence_missing", "pending": "group_sequence_pending",
          "late": "group_sequence_late",
          "duplicated": "group_sequence_duplicated_total",
          "reordered": "group_sequence_reordered_total",
          "restarts": "group_sequence_restarts_total"}
STATED = ("missing", "duplicated", "reordered", "restarts")
# The commit interval (the accounts are published with each commit), and
# the bound after the last packet: lateness + interval + 3 s.
LATENESS, INTERVAL = 5, 5
BOUND = LATENESS + INTERVAL + 3
FAULTS = ["--telescopes", "2", "--drop", "0.002", "--duplicate", "0.001", "--reorder", "0.001",
          "--restart-every", "15000"]


def group_live(address):
    """The group's figures of each source at `address` now, and its members."""
    sources, members = {}, None
    for (name, labels), value in metrics_now(address).items():
        label = dict(labels)
        if name == "packet_consumer_group_members":
            members = int(value)
        for figure, series in SERIES.items():
            if name == "packet_consumer_" + series:
                key = (int(label["telescope"]), int(label["subtype"]))
                sources.setdefault(key, {})[figure] = int(value)
    return sources, members


def stated(sources):
    return {key: {f: one[f] for f in STATED} for key, one in sources.items()}


def joined(members):
    """Waits until the group has settled on `count` members: each holds a
    share and the last assignment is some seconds old."""
    for member in members:
        member.wait_for("Got assigned: ", timeout=60)
    time.sleep(8)


@pytest.mark.parametrize("count", [1, 2, 3])
def test_every_members_group_figures_are_never_above_the_truth_and_soon_are_it(
        procs, broker, tmp_path, count):
    topic, group = unique("group-live"), unique("g")
    create_topic(broker, topic, 6)
    paths = [tmp_path / f"m{i}.json" for i in range(count)]
    members = [consumer(procs, broker, topic, group, "--check-sequence",
                        "--metrics", METRICS[i], "--report-json", str(paths[i]))
               for i in range(count)]
    joined(members)
    producer = producing(broker, topic, "--count", "40000", "--rate", "4000",
                         "--partitioning", "sticky", "--chunk", "100", *FAULTS)
    scrapes = []
    while producer.poll() is None:
        scrapes.append([group_live(a)[0] for a in METRICS[:count]])
        time.sleep(1)
    truth = truth_of(producer)
    began, final = time.monotonic(), None
    while time.monotonic() - began < BOUND + 5:
        now = [group_live(a) for a in METRICS[:count]]
        scrapes.append([sources for sources, _ in now])
        if all(stated(sources) == stated(truth) and not any(s["pending"] for s in sources.values())
               and members == count for sources, members in now):
            final = time.monotonic() - began
            break
        time.sleep(0.5)
    assert final is not None and final <= BOUND, (final, scrapes[-1], truth)
    print(f"{count} member(s): the group's figures final {final:.1f} s after the last packet")
    assert len(scrapes) >= 5
    for scrape in scrapes:
        for sources in scrape:
            for key, one in sources.items():
                for figure in STATED:
                    assert one[figure] <= truth[key][figure], (key, figure, one, truth[key])
    for member in members:
        assert member.stop() == 0
    for path in paths:
        data = report(path)
        assert sequence_figures(data["group"]) == truth, data["group"]
        assert data["group"]["totals"]["pending"] == 0
    assert sum(t["missing"] for t in truth.values()) > 0


def test_without_the_account_no_topic_is_made_and_no_group_figures_are_stated(
        procs, broker, tmp_path):
    topic, group = unique("group-off"), unique("g")
    create_topic(broker, topic, 2)
    path = tmp_path / "run.json"
    member = consumer(procs, broker, topic, group, "--check-sequence", "--account", "off",
                      "--metrics", METRICS[0], "--report-json", str(path))
    member.wait_for("Got assigned: ", timeout=60)
    producer = producing(broker, topic, "--count", "2000", "--rate", "2000", *FAULTS)
    truth_of(producer)
    time.sleep(2)
    sources, members = group_live(METRICS[0])
    assert sources == {} and members is None
    assert member.stop() == 0
    data = report(path)
    assert "group" not in data
    topics = AdminClient({"bootstrap.servers": broker}).list_topics(timeout=10).topics
    assert not any(name.startswith("packet-consumer-account.") and group in name
                   for name in topics)
