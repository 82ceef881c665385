"""What a run shows while it goes on: the status line of --status-interval on
standard error, and the age of its packets (receipt less the message's
timestamp) in the JSON report."""

import re
import time

from support.brokers import create_topic
from support.processes import unique
from support.runs import consumer, packets, started
from support.reports import report

STATUS = re.compile(r"^Status: (\d+\.\d) s, (\d+) packets, (\d+) packets/s, (\d+\.\d\d) MB/s, "
                    r"lag (\d+|-), partitions (\d+), errors (\d+), "
                    r"age (?:median (\d+\.\d{3}) s p99 (\d+\.\d{3}) s|-)"
                    r"(?:, missing (\d+), pending (\d+), late (\d+), unseen (\d+), "
                    r"duplicated (\d+), reordered (\d+), restarts (\d+)"
                    r"(?:, group missing (\d+), pending (\d+), late (\d+), members (\d+))?)?$")


def produce_dated(broker, topic, payloads, partitions, age_ms=0, pause=0.0):
    """The payloads dealt out over the partitions, each message's timestamp
    `age_ms` before the moment it is sent, `pause` seconds between them."""
    from confluent_kafka import Producer
    producer = Producer({"bootstrap.servers": broker, "linger.ms": 0})
    for i, payload in enumerate(payloads):
        producer.produce(topic, payload, partition=i % partitions,
                         timestamp=int(time.time() * 1000) - age_ms)
        producer.poll(0)
        if pause:
            time.sleep(pause)
    assert producer.flush(30) == 0


def test_packets_stamped_30_s_ago_are_reported_30_s_old(procs, broker, tmp_path):
    # Read as they are written, so that the age is the timestamps' alone.
    topic, group = unique("aged"), unique("g")
    create_topic(broker, topic, partitions=2)
    path = tmp_path / "aged.json"
    run = started(consumer(procs, broker, topic, group, "-c", "400",
                           "--report-json", str(path)), topic, 2)
    produce_dated(broker, topic, packets(400), 2, age_ms=30_000)
    assert run.finish() == 0, run.describe("exit")
    data = report(path)
    age = data["age"]
    assert age["withTimestamp"] == 400 and age["withoutTimestamp"] == 0
    assert abs(age["medianSeconds"] - 30) <= 1, age
    assert 30 <= age["maxSeconds"] <= 32 and age["medianSeconds"] <= age["p99Seconds"]
    for one in data["partitions"]:
        assert one["age"]["timestampType"] == "create-time"
        assert one["age"]["withTimestamp"] == 200
        assert abs(one["age"]["medianSeconds"] - 30) <= 1


def test_status_lines_go_to_standard_error_while_the_run_goes_on(procs, broker, tmp_path):
    topic, group = unique("status"), unique("g")
    create_topic(broker, topic, partitions=2)
    run = started(consumer(procs, broker, topic, group, "-c", "300", "--check-sequence",
                           "--status-interval", "0.25"), topic, 2)
    produce_dated(broker, topic, packets(300), 2, pause=0.005)
    assert run.finish() == 0, run.describe("exit")
    lines = [line for line in run.err if line.startswith("Status: ")]
    assert len(lines) >= 3, run.describe("status lines")
    fields = [STATUS.match(line) for line in lines]
    assert all(fields), [line for line, m in zip(lines, fields) if not m]
    seen = [int(m.group(2)) for m in fields]
    assert seen == sorted(seen) and seen[-1] <= 300
    assert all(m.group(i) == "0" for m in fields for i in (7, 10, 12, 13, 14, 15, 16))
    # The group's figures, once its account has been merged: a group of one.
    grouped = [m for m in fields if m.group(17) is not None]
    assert grouped and all(m.group(17) == m.group(19) == "0" and m.group(20) == "1"
                           for m in grouped)
    assert all(m.group(6) == "2" for m in fields if m.group(5) != "-")
    # Some interval held packets, with their age and a known lag.
    assert any(m.group(8) is not None and m.group(5) != "-" for m in fields)
    # Standard output is what a run without the option prints.
    assert not any("Status" in line for line in run.out)
    assert run.out[-2] == "Tot Packets : 300"
