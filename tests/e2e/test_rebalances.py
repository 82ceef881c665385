"""Counts through rebalances: members of one group joining and leaving while
a backlog drains. Every packet is counted exactly once over all the runs,
and the group's committed positions end at the partitions' ends."""

import json
import os
import subprocess
import sys
import time

from support.brokers import committed, create_topic, end_offsets, produce
from support.processes import program, unique
from support.runs import produce_spread, report_lines
import s22

PARTITIONS = 3


def consumer(procs, broker, topic, group, *extra):
    host, port = broker.split(":")
    # Heartbeats every 100 ms: members learn of a rebalance at once, so that
    # many of them fall inside the drain.
    return procs([program("packet-consumer"), "--ip", host, "--port", port,
                  "--topic", topic, "--groupID", group,
                  "-X", "heartbeat.interval.ms=100", *extra])


def produce_backlog(broker, topic, count):
    subprocess.run([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                    "--bootstrap", broker, "--topic", topic, "--partitions",
                    str(PARTITIONS), "--count", str(count), "--size", "small"],
                   check=True, capture_output=True, timeout=300)


def test_members_joining_and_leaving_while_a_backlog_drains_lose_nothing(procs, broker):
    # librdkafka 2.0.2 drops messages already taken into a batch when a
    # rebalance starts, after moving its position past them: committing that
    # position lost 1,000 to 2,000 packets in 2 of 3 runs of this test.
    count = int(os.environ.get("CHURN_PACKETS", "5000000"))
    topic, group = unique("churn"), unique("g")
    produce_backlog(broker, topic, count)
    first = consumer(procs, broker, topic, group)
    first.wait_for("Got assigned: ", timeout=60)
    runs = []
    for _ in range(14):
        joining = consumer(procs, broker, topic, group)
        joining.wait_for("Got assigned: ", timeout=60)
        assert joining.stop() == 0
        runs.append(report_lines(joining)[1])
    # Once the last one has left, the first holds every partition again; it
    # stops wherever it is, and a last run reads the rest to the end.
    whole = "Got assigned: [ " + ", ".join(
        f"{topic}[{p}:#]" for p in range(PARTITIONS)) + " ]"
    first.wait_for(lambda line: line == whole, timeout=60, after=joining.interrupted)
    assert first.stop() == 0
    runs.append(report_lines(first)[1])
    rest = consumer(procs, broker, topic, group, "-e")
    assert rest.finish(120) == 0, rest.describe("exit status")
    runs.append(int(rest.out[rest.out.index("Stopped: end of topic") + 2].split(" : ")[1]))
    ends = end_offsets(broker, topic, PARTITIONS)
    assert sum(ends) == count
    assert sum(runs) == count, runs
    assert committed(broker, group, topic, PARTITIONS) == ends


def test_no_line_about_a_message_taken_before_a_revocation_comes_after_it(procs, broker):
    # None of the backlog decodes: every message prints a line, so the
    # decoding thread lags the fetch and holds thousands of messages when a
    # second member joins. Their lines, and the count lines, all come before
    # "Got revoked"; until the next "Got assigned" the member holds nothing.
    topic, group = create_topic(broker, unique("revoke-order"), PARTITIONS), unique("g")
    produce_spread(broker, topic, [b"\x03"] * 300000, PARTITIONS)
    first = consumer(procs, broker, topic, group)
    first.wait_for("Got assigned: ", timeout=60)
    first.wait_for("Tot Packets : 20000", timeout=60)
    joining = consumer(procs, broker, topic, group)
    joining.wait_for("Got assigned: ", timeout=60)
    first.wait_for("Got assigned: ", timeout=60)
    assert joining.stop() == 0
    assert first.stop() == 0
    revoked = first.out.index(next(line for line in first.out if line.startswith("Got revoked: ")))
    assigned = next(i for i in range(revoked, len(first.out))
                    if first.out[i].startswith("Got assigned: "))
    between = first.out[revoked + 1:assigned]
    assert not [line for line in between
                if line.startswith(("[+] Cannot decode packet ", "Tot Packets : "))], \
        first.describe("lines about earlier messages after the revocation")


def test_a_partition_handed_back_starts_where_the_other_member_left_it(procs, broker, tmp_path):
    # A reads both partitions, B takes one and reads further than A had, then
    # leaves: A takes it back at B's committed position, never at its own
    # older one, and its final commit does not move the group back.
    from support.runs import drained, packets
    topic, group = create_topic(broker, unique("back"), 2), unique("g")
    produce_spread(broker, topic, packets(1000), 2)
    path = str(tmp_path / "a.json")
    a = consumer(procs, broker, topic, group, "--report-json", path)
    a.wait_for("Primo ricevuto", timeout=60)
    drained(a)
    b = consumer(procs, broker, topic, group)
    b.wait_for("Got assigned: ", timeout=60)
    produce_spread(broker, topic, packets(600, start_ssc=1000), 2)
    b.wait_for("Primo ricevuto", timeout=60)
    drained(b)
    assert b.stop() == 0
    b_count = report_lines(b)[1]
    assert b_count == 300
    a.wait_for("Got assigned: ", timeout=60)
    drained(a, after=time.monotonic())
    assert a.stop() == 0
    assert report_lines(a)[1] == 1000 + 300
    assert committed(broker, group, topic, 2) == end_offsets(broker, topic, 2) == [800, 800]
    import json
    with open(path) as f:
        parts = {q["partition"]: q for q in json.load(f)["partitions"]}
    assert sorted(q["packets"] for q in parts.values()) == [500, 800]


def test_partitions_added_while_it_reads_are_assigned_within_seconds_and_read(
        procs, broker, tmp_path):
    # At librdkafka's own metadata refresh (5 minutes) the new partitions
    # stayed unread for minutes, and a run stopped meanwhile reported what it
    # held as read to the end.
    from confluent_kafka.admin import AdminClient, NewPartitions
    topic, group = unique("grow"), unique("g")
    create_topic(broker, topic, partitions=2)
    payloads = [s22.encode(s22.packet(ssc=i)) for i in range(400)]
    produce_spread(broker, topic, payloads[:200], 2)
    report = tmp_path / "grow.json"
    run = consumer(procs, broker, topic, group, "-c", "400",
                   "--report-json", str(report))
    run.wait_for("Primo ricevuto", timeout=60)
    admin = AdminClient({"bootstrap.servers": broker})
    admin.create_partitions([NewPartitions(topic, 4)])[topic].result(timeout=30)
    added = time.monotonic()
    for partition in (2, 3):
        produce(broker, topic, payloads[100 * partition:100 * (partition + 1)], partition)
    run.wait_for(lambda line: line.startswith("Got assigned: ") and f"{topic}[3:" in line,
                 timeout=25)
    assert time.monotonic() - added <= 15, "the new partitions were assigned too late"
    assert run.finish(timeout=30) == 0, run.describe("exit")
    assert "Tot Packets : 400" in run.out
    parts = {p["partition"]: p for p in json.loads(report.read_text())["partitions"]}
    assert {p: parts[p]["packets"] for p in parts} == {0: 100, 1: 100, 2: 100, 3: 100}
    assert committed(broker, group, topic, 4) == [100] * 4
