"""packet-consumer against a real broker, driven as a user drives it:
started with its options, stopped with Ctrl-C, its output read line by line.
Packets are encoded by fastavro; every test has its own topic and group."""

import os
import random
import re
import signal
import sys

import pytest

from conftest import (broker_pid, committed, create_topic, local_kafka, produce,
                      program, unique)
import s22

REPORT = re.compile(r"Elapsed time in seconds: (\S+) s$")


def consumer(procs, broker, topic, group, *extra):
    host, port = broker.split(":")
    return procs([program("packet-consumer"), "--ip", host, "--port", port,
                  "--topic", topic, "--groupID", group, *extra])


def packets(n, start_ssc=0, size="small", seed=5):
    rng = random.Random(seed)
    return [s22.encode(s22.synthetic(size, start_ssc + i, rng)) for i in range(n)]


def started(proc, topic, partitions=1):
    """Waits for the subscription and the assignment of every partition."""
    proc.wait_for("running...")
    line = proc.wait_for("Got assigned: ", timeout=60)
    assert line == "Got assigned: [ " + ", ".join(
        f"{topic}[{p}:#]" for p in range(partitions)) + " ]"
    return proc


# --- start-up -------------------------------------------------------------

def test_banner_with_defaults(procs):
    # Whether or not a broker listens on 9092, the banner comes first.
    p = procs([program("packet-consumer")])
    assert p.wait_for("Starting cosumer") == "Starting cosumer with params: "
    p.wait_for("running...")
    assert p.out[:8] == [
        "Starting cosumer with params: ",
        "groupID : AvroTestGroup",
        "kafkaIp : 127.0.0.1",
        "kafkaPort : 9092",
        "topic : S22_TOPIC_PROCESSED",
        "",
        "Consuming messages from topic S22_TOPIC_PROCESSED",
        "running...",
    ]
    assert p.stop() == 0
    assert any(line.startswith("Tot Packets : ") for line in p.out)


def test_banner_with_options_and_assignment_of_two_partitions(procs, broker):
    topic = create_topic(broker, unique("banner"), partitions=2)
    group = unique("g")
    p = started(consumer(procs, broker, topic, group), topic, partitions=2)
    host, port = broker.split(":")
    assert p.out[:8] == [
        "Starting cosumer with params: ",
        f"groupID : {group}",
        f"kafkaIp : {host}",
        f"kafkaPort : {port}",
        f"topic : {topic}",
        "",
        f"Consuming messages from topic {topic}",
        "running...",
    ]
    assert p.stop() == 0


@pytest.mark.parametrize("args, error", [
    (["--groupID", ""], 'Failed to create consumer handle: "group.id" must be configured'),
    (["--topic", ""], 'Failed to subscribe to topic "": '),
], ids=["no-group", "bad-topic"])
def test_start_up_failures_exit_1_with_one_line(procs, args, error):
    p = procs([program("packet-consumer"), "--port", "1", *args])
    assert p.finish() == 1
    assert any(line.startswith(error) for line in p.err), p.err
    assert "running..." not in p.out


# --- packets --------------------------------------------------------------

def test_first_packet_summary_once_after_empty_polls(procs, broker):
    topic = create_topic(broker, unique("first"))
    p = started(consumer(procs, broker, topic, unique("g")), topic)
    p.wait_for("NO MESSAGE")
    first = s22.encode(s22.packet(telescope_id=7, crc_flag=0, sub_type=3, ssc=42))
    produce(broker, topic, [first] + packets(20, start_ssc=43))
    p.wait_for("Primo ricevuto")
    assert p.next_lines(5) == ["PACKET:", "\tCRC Flag: 0", "\tSubType: 3",
                               "\tTelescopeID: 7", "\tSSC: 42"]
    p.wait_for("NO MESSAGE")
    assert p.stop() == 0
    assert p.out.count("Primo ricevuto") == 1
    assert p.out.count("PACKET:") == 1
    assert "Tot Packets : 21" in p.out


def test_running_count_and_report(procs, broker):
    topic = create_topic(broker, unique("count"))
    produce(broker, topic, packets(12000))
    p = started(consumer(procs, broker, topic, unique("g")), topic)
    p.wait_for("Tot Packets : 5000")
    p.wait_for("Tot Packets : 10000")
    p.wait_for("NO MESSAGE")
    assert p.stop() == 0
    counts = [line for line in p.out if line.startswith("Tot Packets : ")]
    assert counts == ["Tot Packets : 5000", "Tot Packets : 10000", "Tot Packets : 12000"]
    elapsed, count, rate = report_lines(p)
    assert count == 12000
    assert elapsed > 0
    assert rate == pytest.approx(count / elapsed, rel=1e-4)


def report_lines(proc):
    i = next(i for i, line in enumerate(proc.out) if line.startswith("Elapsed time"))
    assert "Terminated by CTRL-C " in proc.out[:i]
    elapsed = float(REPORT.match(proc.out[i]).group(1))
    assert proc.out[i + 1].startswith("Tot Packets : ")
    assert proc.out[i + 2].startswith("Packets to second : ")
    return (elapsed, int(proc.out[i + 1].split(" : ")[1]),
            float(proc.out[i + 2].split(" : ")[1]))


def test_bad_payloads_are_reported_counted_and_passed_over(procs, broker):
    topic = create_topic(broker, unique("bad"))
    good = packets(3, start_ssc=10)
    truncated = good[0][:-3]
    enum2 = bytearray(s22.encode(s22.packet(trigger=1)))
    # The enumeration is the byte before field 15's 0 and the empty array's 0.
    assert enum2[-3:] == b"\x02\x00\x00"
    enum2[-3] = 0x04
    payloads = [bytes(random.Random(3).randbytes(40)) + b"\x03", good[0],
                truncated, good[1], bytes(enum2), good[2], b""]
    produce(broker, topic, payloads)
    p = started(consumer(procs, broker, topic, unique("g")), topic)
    assert p.wait_for("\tSSC: ") == "\tSSC: 10"
    p.wait_for(lambda line: line.startswith(f"[+] Cannot decode packet {topic}[0:6]"))
    errors = [line for line in p.out if line.startswith("[+] Cannot decode packet ")]
    assert len(errors) == 4
    assert errors[0].startswith(f"[+] Cannot decode packet {topic}[0:0]: ")
    assert re.match(rf"\[\+\] Cannot decode packet {re.escape(topic)}\[0:2\]: "
                    rf"Cannot decode \w+: end of data at byte \d+ of {len(truncated)}$",
                    errors[1]), errors[1]
    assert errors[2] == (f"[+] Cannot decode packet {topic}[0:4]: enum value 2 is out "
                         "of bound for S22::triggerTypeEnum and cannot be decoded")
    assert errors[3] == (f"[+] Cannot decode packet {topic}[0:6]: "
                         "Cannot decode int: end of data at byte 0 of 0")
    p.wait_for("NO MESSAGE")
    assert p.stop() == 0
    assert p.out.count("Primo ricevuto") == 1
    assert report_lines(p)[1] == 7


# --- stopping -------------------------------------------------------------

def test_ctrl_c_before_any_packet_and_a_second_ctrl_c(procs, broker):
    topic = create_topic(broker, unique("idle"))
    p = started(consumer(procs, broker, topic, unique("g")), topic)
    p.wait_for("NO MESSAGE")
    p.interrupt()
    p.wait_for("Terminated by CTRL-C ")
    p.interrupt()
    p.wait_for("Terminated by CTRL-C ")
    assert p.finish() == 0
    assert [line for line in p.out if line.startswith("Tot Packets")] == ["Tot Packets : 0"]
    assert "Packets to second : 0" in p.out
    assert sum(line.startswith("Elapsed time in seconds: ") for line in p.out) == 1


def test_sigterm_ends_without_report_or_commit(procs, broker):
    topic = create_topic(broker, unique("term"))
    group = unique("g")
    produce(broker, topic, packets(10))
    p = started(consumer(procs, broker, topic, group), topic)
    p.wait_for("Primo ricevuto")
    p.p.send_signal(signal.SIGTERM)
    assert p.finish() == -signal.SIGTERM
    assert not any(line.startswith("Elapsed time") for line in p.out)
    assert committed(broker, group, topic) == [-1001]


# --- the group's position -------------------------------------------------

def test_stop_while_packets_flow_commits_after_the_last_packet(procs, broker):
    topic = create_topic(broker, unique("flow"))
    group = unique("g")
    producer = procs([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                      "--bootstrap", broker, "--topic", topic, "--partitions", "1",
                      "--rate", "2000", "--size", "small"])
    p = started(consumer(procs, broker, topic, group), topic)
    p.wait_for("Tot Packets : 5000", timeout=60)
    assert p.stop() == 0
    count = report_lines(p)[1]
    # One partition from offset 0: the next offset is the count.
    assert committed(broker, group, topic) == [count]
    assert producer.stop() == 0

    again = started(consumer(procs, broker, topic, group), topic)
    assert again.wait_for("\tSSC: ") == f"\tSSC: {count}"
    assert again.stop() == 0


def test_stop_after_an_empty_poll_commits_nothing(procs, broker):
    topic = create_topic(broker, unique("empty"))
    group = unique("g")
    produce(broker, topic, packets(3, start_ssc=100))
    for _ in range(2):  # a new group starts at the earliest message, both times
        p = started(consumer(procs, broker, topic, group), topic)
        assert p.wait_for("\tSSC: ") == "\tSSC: 100"
        p.wait_for("NO MESSAGE")
        assert p.stop() == 0
        assert committed(broker, group, topic) == [-1001]


def test_second_consumer_in_the_group_splits_the_partitions(procs, broker):
    topic = create_topic(broker, unique("split"), partitions=2)
    group = unique("g")
    first = started(consumer(procs, broker, topic, group), topic, partitions=2)
    second = consumer(procs, broker, topic, group)
    mine = second.wait_for("Got assigned: ", timeout=60)
    assert first.wait_for("Got revoked: ", timeout=60) == \
        f"Got revoked: [ {topic}[0:#], {topic}[1:#] ]"
    theirs = first.wait_for("Got assigned: ", timeout=60)
    assert sorted([mine, theirs]) == [f"Got assigned: [ {topic}[0:#] ]",
                                      f"Got assigned: [ {topic}[1:#] ]"]
    assert first.stop() == 0
    assert second.stop() == 0


# --- faults ---------------------------------------------------------------

def test_unreachable_broker_gives_error_notifications(procs):
    p = procs([program("packet-consumer"), "--port", "1", "--groupID", unique("g")])
    line = p.wait_for("[+] Received error notification: ")
    assert line in ("[+] Received error notification: Local: Broker transport failure",
                    "[+] Received error notification: Local: All broker connections are down")
    assert p.stop() == 0
    assert "Tot Packets : 0" in p.out
    assert any("127.0.0.1:1/bootstrap" in line for line in p.err)


def test_broker_killed_and_restarted_while_consuming(procs):
    port = 19392
    local_kafka("stop", port, check=False)
    assert local_kafka("start", port).returncode == 0
    bootstrap = f"127.0.0.1:{port}"
    try:
        topic = create_topic(bootstrap, unique("restart"))
        produce(bootstrap, topic, packets(3000))
        p = started(consumer(procs, bootstrap, topic, unique("g")), topic)
        p.wait_for("NO MESSAGE")
        pid = broker_pid(port)
        os.kill(pid, signal.SIGKILL)
        p.wait_for("[+] Received error notification: ", timeout=60)
        assert local_kafka("start", port).returncode == 0
        produce(bootstrap, topic, packets(7000, start_ssc=3000))
        p.wait_for("Tot Packets : 10000", timeout=120)
        assert p.stop() == 0
        assert report_lines(p)[1] >= 10000
    finally:
        local_kafka("stop", port, check=False)


def test_a_failed_final_commit_is_reported_and_exits_1(procs, broker):
    # The topic is deleted while the consumer still holds fetched packets:
    # the last poll is a data message whose partition no longer exists.
    from confluent_kafka.admin import AdminClient
    topic = create_topic(broker, unique("commit"))
    produce(broker, topic, packets(200000))
    p = started(consumer(procs, broker, topic, unique("g")), topic)
    p.wait_for("Tot Packets : 5000")
    admin = AdminClient({"bootstrap.servers": broker})
    admin.delete_topics([topic])[topic].result(30)
    p.interrupt()
    assert p.finish(90) == 1, p.describe("exit status")
    failed = [line for line in p.err if line.startswith("Failed to commit ")]
    assert failed and re.match(rf"Failed to commit {re.escape(topic)}\[0:\d+\]: \S", failed[0]), \
        p.describe("no failed commit reported")
    assert report_lines(p)[1] >= 5000
