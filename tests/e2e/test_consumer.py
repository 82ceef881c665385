"""packet-consumer against a real broker, driven as a user drives it:
started with its options, stopped with Ctrl-C, its output read line by line.
Packets are encoded by fastavro; every test has its own topic and group."""

import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

from support.brokers import (broker_pid, committed, create_topic, end_offsets, local_kafka,
                             produce, suite_port)
from support.processes import program, unique
from support.runs import consumer, drained, packets, produce_spread, report_lines, started
import s22



# --- start-up -------------------------------------------------------------

def isolated(argv):
    """argv run in a network namespace of its own, where nothing listens:
    the defaults point at 127.0.0.1:9092, which may be a user's broker."""
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "--net", "--map-root-user", "true"]).returncode != 0:
        pytest.skip("needs unshare to run without touching 127.0.0.1:9092")
    return ["unshare", "--net", "--map-root-user", *argv]


def test_banner_with_defaults(procs):
    p = procs(isolated([program("packet-consumer")]))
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
    p.wait_for("[+] Received error notification: ")
    assert p.stop() == 0
    assert report_lines(p)[1] == 0
    # The client's log lines name the client, as librdkafka writes them.
    assert any(re.match(r"%\d\|\d+\.\d{3}\|\w+\|packet-consumer-[^#]*#consumer-\d+\| \S", line)
               and "127.0.0.1:9092/bootstrap" in line for line in p.err), p.err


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
    report_lines(p)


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
    assert report_lines(p)[1] == 21


def test_running_count_and_report(procs, broker):
    # Past 65,535, so that a counter narrower than 32 bits would show.
    topic = create_topic(broker, unique("count"))
    produce(broker, topic, packets(72000))
    p = started(consumer(procs, broker, topic, unique("g")), topic)
    p.wait_for("Tot Packets : 70000", timeout=60)
    p.wait_for("NO MESSAGE")
    assert p.stop() == 0
    counts = [line for line in p.out if line.startswith("Tot Packets : ")]
    assert counts == [f"Tot Packets : {n}" for n in range(5000, 70001, 5000)] + \
        ["Tot Packets : 72000"]
    elapsed, count, rate = report_lines(p)
    assert count == 72000
    assert rate == pytest.approx(count / elapsed, rel=1e-4)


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


def test_a_flood_of_junk_shows_at_most_100_lines_a_second_and_counts_every_message(
        procs, broker, tmp_path):
    # The lines past 100 in a second are left out and said to be, in one line
    # of a later second or at the end; every message is still counted, and
    # the report says how many did not decode.
    topic = create_topic(broker, unique("junk"))
    junk, good = 3000, packets(10)
    produce(broker, topic, [b"\x03"] * junk + good)
    path = tmp_path / "run.json"
    p = consumer(procs, broker, topic, unique("g"), "-e", "--report-json", str(path))
    assert p.finish(60) == 0, p.describe("exit status")
    shown = [line for line in p.out if line.startswith("[+] Cannot decode packet ")]
    left_out = [int(m.group(1)) for m in (
        re.match(r"\[\+\] (\d+) more packets could not be decoded \(lines left out\)$", line)
        for line in p.out) if m]
    seconds = p.exited - p.spawned
    assert 100 <= len(shown) <= 100 * (seconds + 1), (len(shown), seconds)
    assert left_out and len(shown) + sum(left_out) == junk, (len(shown), left_out)
    report = json.loads(path.read_text())
    assert (report["packets"], report["undecodable"]) == (junk + 10, junk)
    assert p.out[-3].startswith("Elapsed time")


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
    assert report_lines(p)[1:] == (0, 0)
    assert "NO MESSAGE" not in p.out[p.out.index("Terminated by CTRL-C "):]
    assert [line for line in p.out if line.startswith("Tot Packets")] == ["Tot Packets : 0"]
    assert sum(line.startswith("Elapsed time in seconds: ") for line in p.out) == 1


def test_a_signal_that_is_no_stop_ends_without_report_or_commit(procs, broker):
    # SIGINT, SIGTERM and SIGHUP stop the run; another terminating signal
    # keeps its default action.
    topic = create_topic(broker, unique("term"))
    group = unique("g")
    produce(broker, topic, packets(10))
    # Without the commits while it runs, which would save its position too.
    p = started(consumer(procs, broker, topic, group, "--commit-interval", "0"), topic)
    p.wait_for("Primo ricevuto")
    p.p.send_signal(signal.SIGUSR1)
    assert p.finish() == -signal.SIGUSR1
    assert not any(line.startswith("Elapsed time") for line in p.out)
    assert committed(broker, group, topic) == [-1001]


# --- the group's position -------------------------------------------------

@pytest.mark.parametrize("partitions, flowing", [(1, False), (3, False), (1, True), (3, True)],
                         ids=["idle-1", "idle-3", "flowing-1", "flowing-3"])
def test_a_restart_carries_on_exactly_where_the_last_run_stopped(
        procs, broker, partitions, flowing):
    topic = create_topic(broker, unique("restart"), partitions)
    group = unique("g")
    if flowing:
        producer = procs([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                          "--bootstrap", broker, "--topic", topic, "--rate", "4000",
                          "--size", "small"])
        p = started(consumer(procs, broker, topic, group), topic, partitions)
        p.wait_for("Tot Packets : 5000", timeout=60)
    else:
        produce_spread(broker, topic, packets(3001), partitions)
        p = started(consumer(procs, broker, topic, group), topic, partitions)
        p.wait_for("Primo ricevuto")
        drained(p)
    assert p.stop() == 0
    first = report_lines(p)[1]
    positions = committed(broker, group, topic, partitions)
    if flowing:
        assert producer.stop() == 0
        assert sum(positions) == first
    else:
        assert first == 3001
    # Every partition's committed position is the offset after the last
    # packet read there; none can lie beyond the partition's end.
    ends = end_offsets(broker, topic, partitions)
    assert all(0 <= pos <= end for pos, end in zip(positions, ends)), (positions, ends)
    if not flowing:
        assert positions == ends

    produce_spread(broker, topic, packets(999, start_ssc=10**6), partitions)
    again = started(consumer(procs, broker, topic, group), topic, partitions)
    again.wait_for("Primo ricevuto")
    drained(again)
    assert again.stop() == 0
    assert report_lines(again)[1] == sum(ends) - sum(positions) + 999
    assert committed(broker, group, topic, partitions) == \
        end_offsets(broker, topic, partitions)


def test_a_run_killed_outright_leaves_its_group_within_the_commit_interval(procs, broker):
    # The positions are committed as the run goes on: after a SIGKILL, the
    # group stands where the run had counted at most an interval (and the
    # coordinator's answer) before, never beyond what it counted, and the
    # next run carries on exactly from there.
    topic = create_topic(broker, unique("killed"), 3)
    group = unique("g")
    interval = 2
    producer = procs([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                      "--bootstrap", broker, "--topic", topic, "--rate", "8000",
                      "--size", "small"])
    # A short session, so that the group soon lets the killed member go.
    p = started(consumer(procs, broker, topic, group, "--commit-interval", str(interval),
                         "-X", "session.timeout.ms=6000", "-X", "heartbeat.interval.ms=500"),
                topic, 3)
    p.wait_for("Tot Packets : 40000", timeout=60)
    p.p.send_signal(signal.SIGKILL)
    killed = time.monotonic()
    assert p.finish() == -signal.SIGKILL
    counts = [(int(line.split(": ")[1]), at) for line, at in zip(p.out, p.out_times)
              if line.startswith("Tot Packets : ")]
    saved = sum(committed(broker, group, topic, 3))
    counted_before = max(n for n, at in counts if at < killed - interval - 1)
    counted_last = counts[-1][0]
    assert counted_before <= saved < counted_last + 5000, (counted_before, saved, counts[-3:])
    assert producer.stop() == 0
    again = started(consumer(procs, broker, topic, group), topic, 3)
    drained(again)
    assert again.stop() == 0
    assert report_lines(again)[1] == sum(end_offsets(broker, topic, 3)) - saved


def test_a_member_joining_carries_on_where_the_first_stopped(procs, broker):
    topic = create_topic(broker, unique("join"), partitions=2)
    group = unique("g")
    produce_spread(broker, topic, packets(10000), 2)
    first = started(consumer(procs, broker, topic, group), topic, partitions=2)
    first.wait_for("Tot Packets : 10000")
    second = consumer(procs, broker, topic, group)
    mine = second.wait_for("Got assigned: ", timeout=60)
    assert first.wait_for("Got revoked: ", timeout=60) == \
        f"Got revoked: [ {topic}[0:#], {topic}[1:#] ]"
    theirs = first.wait_for("Got assigned: ", timeout=60)
    assert sorted([mine, theirs]) == [f"Got assigned: [ {topic}[0:#] ]",
                                      f"Got assigned: [ {topic}[1:#] ]"]
    produce_spread(broker, topic, packets(5000, start_ssc=10000), 2)
    produced = time.monotonic()
    drained(first, after=produced)
    drained(second, after=produced)
    assert first.stop() == 0
    assert second.stop() == 0
    assert report_lines(first)[1] + report_lines(second)[1] == 15000
    assert committed(broker, group, topic, 2) == [7500, 7500]


# --- faults ---------------------------------------------------------------

def test_unreachable_broker_gives_error_notifications(procs):
    p = procs([program("packet-consumer"), "--port", "1", "--groupID", unique("g")])
    line = p.wait_for("[+] Received error notification: ")
    assert line in ("[+] Received error notification: Local: Broker transport failure",
                    "[+] Received error notification: Local: All broker connections are down")
    assert p.stop() == 0
    assert report_lines(p)[1] == 0
    assert any("127.0.0.1:1/bootstrap" in line for line in p.err)


def test_broker_killed_and_restarted_while_consuming(procs, tmp_path):
    port, kafka_dir = suite_port(40), str(tmp_path)
    local_kafka("stop", port, kafka_dir, check=False)
    assert local_kafka("start", port, kafka_dir).returncode == 0
    bootstrap = f"127.0.0.1:{port}"
    try:
        topic = create_topic(bootstrap, unique("restart"))
        group = unique("g")
        produce(bootstrap, topic, packets(3000))
        p = started(consumer(procs, bootstrap, topic, group), topic)
        p.wait_for("NO MESSAGE")
        os.kill(broker_pid(port, kafka_dir), signal.SIGKILL)
        p.wait_for("[+] Received error notification: ", timeout=60)
        assert local_kafka("start", port, kafka_dir).returncode == 0
        produce(bootstrap, topic, packets(7000, start_ssc=3000))
        p.wait_for("Tot Packets : 10000", timeout=120)
        drained(p)
        assert p.stop() == 0
        assert report_lines(p)[1] == 10000
        assert committed(bootstrap, group, topic) == [10000]
    finally:
        local_kafka("stop", port, kafka_dir, check=False)


# The second Ctrl-C comes while the loop's last wait for messages (up to a
# second) is still on, or once the final commit waits.
@pytest.mark.parametrize("second_ctrl_c", [None, 0.1, 2.0],
                         ids=["waits", "cut-short-early", "cut-short-late"])
def test_a_hung_coordinator_delays_the_end_by_a_bounded_time(procs, broker, tmp_path,
                                                           second_ctrl_c):
    # A stopped broker keeps its connections open and answers nothing, as a
    # coordinator behind a network partition does.
    topic = create_topic(broker, unique("hung"), partitions=2)
    group = unique("g")
    produce_spread(broker, topic, packets(100), 2)
    path = str(tmp_path / "run.json")
    # Only the final commit: none is made while the run goes on.
    p = started(consumer(procs, broker, topic, group, "--report-json", path,
                         "--commit-interval", "0"), topic, partitions=2)
    p.wait_for("Primo ricevuto")
    drained(p)
    pid = broker_pid(int(broker.split(":")[1]))
    os.kill(pid, signal.SIGSTOP)
    try:
        p.interrupt()
        if second_ctrl_c:
            time.sleep(second_ctrl_c)
            p.interrupt()
        code = p.finish(30)
    finally:
        os.kill(pid, signal.SIGCONT)
    assert code == 1
    assert report_lines(p)[1] == 100
    reason = "interrupted" if second_ctrl_c else "Local: Timed out"
    # One line per partition, from the final commit: the close commits nothing.
    assert sorted(line for line in p.err if line.startswith("Failed to commit ")) == [
        f"Failed to commit {topic}[0:50]: {reason}", f"Failed to commit {topic}[1:50]: {reason}"]
    if second_ctrl_c:
        assert p.exited - p.interrupted < 1.5
    else:
        # The commit's 10 s, leaving the group's 10 s, the report's 5 s for
        # the partitions' ends.
        assert p.exited - p.interrupted < 30
        assert any(re.match(r"Failed to close consumer \[packet-consumer-[^#]*#consumer-\d+\]: Local: Timed out$",
                            line) for line in p.err), p.err
    # The report says what is known: nothing was committed. (The hung
    # coordinator may still apply the commit once it wakes.)
    with open(path) as f:
        data = json.load(f)
    assert (data["committed"], data["exitStatus"], data["stop"]["by"]) == (False, 1, "ctrl-c")
    assert [(q["packets"], q["committed"], q["lag"]) for q in data["partitions"]] == [
        (50, None, None), (50, None, None)]


def test_a_failed_commit_is_reported(procs, broker):
    # The topic is deleted while the consumer still holds fetched packets.
    # Its partition may be revoked before Ctrl-C (the commit on revocation
    # fails) or not (the final commit fails, and the exit status is 1).
    from confluent_kafka.admin import AdminClient
    topic = create_topic(broker, unique("commit"))
    produce(broker, topic, packets(200000))
    p = started(consumer(procs, broker, topic, unique("g")), topic)
    p.wait_for("Tot Packets : 5000")
    admin = AdminClient({"bootstrap.servers": broker})
    admin.delete_topics([topic])[topic].result(30)
    p.interrupt()
    code = p.finish(60)
    failed = [line for line in p.err if line.startswith("Failed to commit ")]
    assert failed and re.match(rf"Failed to commit {re.escape(topic)}\[0:\d+\]: \S", failed[0]), \
        p.describe("no failed commit reported")
    # No rebalance is served after the loop: a revocation printed before the
    # report came before the final commit, which then had nothing to commit.
    revoked_before = any(line.startswith("Got revoked: ")
                         for line in p.out[:p.out.index(next(
                             line for line in p.out if line.startswith("Elapsed time")))])
    assert code == (0 if revoked_before else 1), p.describe("exit status")
    assert report_lines(p)[1] >= 5000


def test_extra_properties_reach_the_client(procs):
    p = procs([program("packet-consumer"), "--port", "1", "--groupID", unique("g"),
               "-X", "security.protocol=SASL_PLAINTEXT", "-X", "sasl.mechanism=PLAIN",
               "-X", "sasl.username=me", "-X", "sasl.password=hunter2", "-X", "debug=security"])
    p.wait_for("[+] Received error notification: ")
    assert p.stop() == 0
    assert p.out[5:10] == ["security.protocol : SASL_PLAINTEXT", "sasl.mechanism : PLAIN",
                           "sasl.username : ***", "sasl.password : ***", "debug : security"]
    assert p.out[10] == ""
    # librdkafka's own SASL log lines show that the client got the mechanism.
    assert any("PLAIN" in line for line in p.err), p.err


@pytest.mark.parametrize("extra, kilobytes", [
    ([], "16384"),
    (["-X", "queued.max.messages.kbytes=65536"], "65536"),
])
def test_the_clients_queue_holds_16_mb_unless_a_property_says_otherwise(procs, extra, kilobytes):
    p = procs([program("packet-consumer"), "--port", "1", "--groupID", unique("g"),
               "-X", "debug=conf", *extra])
    p.wait_for("[+] Received error notification: ")
    assert p.stop() == 0
    # librdkafka's debug=conf log lists every property set, as the client took it.
    queued = [line for line in p.err if " queued.max.messages.kbytes = " in line]
    assert len(queued) == 1 and queued[0].endswith(f" = {kilobytes}"), p.err


# Every kind of secret, and values the client rejects: the value shows in no
# line of either stream, neither in the banner nor in a rejection, whose
# reason the client may have written with the value in it.
SECRET = "s3cr3t-VALUE"


@pytest.mark.parametrize("name, accepted", [
    ("sasl.password", True),
    ("ssl.key.password", True),
    ("ssl.keystore.password", True),
    ("ssl.key.pem", True),
    ("ssl.ca.pem", True),
    ("sasl.username", True),
    ("sasl.oauthbearer.config", True),
    ("ssl_key", False),                  # a C-only property
    ("SASL.PASSWORD", False),            # the client's names are lower case
    ("sasl.pasword", False),             # misspelt
    ("enable.partition.eof", False),     # its reason quotes the value
    ("sasl.oauthbearer.client.secret", False),  # not in this build
])
def test_no_output_shows_a_secret_or_a_rejected_value(procs, name, accepted):
    p = procs([program("packet-consumer"), "--port", "1", "--groupID", unique("g"),
               "-X", f"{name}={SECRET}"])
    if accepted:
        p.wait_for("running...")
        assert p.stop() == 0
        assert f"{name} : ***" in p.out
    else:
        assert p.finish() == 1
        assert p.err[-1].startswith(f"Invalid Kafka client property {name}: "), p.err
        assert "running..." not in p.out and not any(name in line for line in p.out)
    assert not any(SECRET in line for line in p.out + p.err), p.describe("secret shown")


@pytest.mark.parametrize("port", ["99999", "65536", "0", "abc", "90 92", "-1", ""])
def test_a_port_that_is_not_a_port_is_a_start_up_failure(procs, port):
    p = procs([program("packet-consumer"), "--port", port])
    assert p.finish() == 1
    assert p.err == [f'Invalid Kafka port "{port}": expected a whole number from 1 to 65535']
    assert "running..." not in p.out


# --- what the loop hands on ------------------------------------------------

def test_lines_keep_offset_order_across_batches_and_every_5000th_is_counted(procs, broker):
    # Undecodable payloads spread over a backlog of many batches, the
    # 5,000th and 10,000th among them.
    topic = create_topic(broker, unique("order"))
    bad = set(range(999, 12000, 1000)) | {4999, 9999}
    good = packets(1)[0]
    produce(broker, topic, [b"\x03" if i in bad else good for i in range(12000)])
    p = started(consumer(procs, broker, topic, unique("g")), topic)
    p.wait_for("Tot Packets : 10000", timeout=60)
    drained(p)
    assert p.stop() == 0
    failed = [int(re.match(rf"\[\+\] Cannot decode packet {re.escape(topic)}\[0:(\d+)\]: ",
                           line).group(1))
              for line in p.out if line.startswith("[+] Cannot decode packet ")]
    assert failed == sorted(bad)
    at = p.out.index(next(line for line in p.out if f"[0:4999]" in line))
    assert p.out[at + 1] == "Tot Packets : 5000"
    assert report_lines(p)[1] == 12000


@pytest.mark.parametrize("cpus", [None, "0,1"], ids=["all-cpus", "two-cpus"])
def test_each_partition_keeps_its_order_whatever_the_decoding_threads(procs, broker, cpus):
    # Four partitions, each a backlog of many batches with undecodable
    # payloads spread over it, decoded on as many threads as the CPUs allow
    # (one on two CPUs): each partition's lines keep its offsets' order, and
    # each 5,000th packet's count is printed once.
    partitions, per_partition = 4, 6000
    topic = create_topic(broker, unique("threads"), partitions)
    bad = set(range(499, per_partition, 500))
    good = packets(1)[0]
    for partition in range(partitions):
        produce(broker, topic, [b"\x03" if i in bad else good for i in range(per_partition)],
                partition)
    host, port = broker.split(":")
    argv = [program("packet-consumer"), "--ip", host, "--port", port, "--topic", topic,
            "--groupID", unique("g")]
    p = started(procs((["taskset", "-c", cpus] if cpus else []) + argv), topic, partitions)
    p.wait_for("Tot Packets : 20000", timeout=60)
    drained(p)
    assert p.stop() == 0
    failed = {partition: [] for partition in range(partitions)}
    for line in p.out:
        found = re.match(rf"\[\+\] Cannot decode packet {re.escape(topic)}\[(\d+):(\d+)\]: ",
                         line)
        if found:
            failed[int(found.group(1))].append(int(found.group(2)))
    assert failed == {partition: sorted(bad) for partition in range(partitions)}
    total = partitions * per_partition
    counts = [int(line.split()[-1]) for line in p.out if line.startswith("Tot Packets : ")]
    assert sorted(counts) == list(range(5000, total + 1, 5000)) + [total]
    assert report_lines(p)[1] == total


def test_a_backlog_many_times_the_bound_in_flight_is_counted_to_the_last(procs, broker):
    # About 110 MB of large packets against 8 MB in flight.
    topic = create_topic(broker, unique("large"), partitions=2)
    subprocess.run([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                    "--bootstrap", broker, "--topic", topic, "--count", "10000",
                    "--size", "large"], check=True, capture_output=True, timeout=300)
    p = started(consumer(procs, broker, topic, unique("g")), topic, partitions=2)
    p.wait_for("Tot Packets : 10000", timeout=120)
    drained(p)
    assert p.stop() == 0
    assert report_lines(p)[1] == 10000
    assert not any(line.startswith("[+] Cannot decode") for line in p.out)


def full_queue_stops(err_lines, topic, partition):
    """From the client's debug=fetch log: each time the partition was left
    unfetched because the client's queue was full, the seconds until it was
    fetchable again."""
    place = f"Topic {topic} [{partition}] "
    stops, since = [], None
    for line in err_lines:
        if place not in line:
            continue
        at = float(line.split("|")[1])
        if "is not fetchable: queued." in line:
            since = at if since is None else since
        elif line.endswith(" is fetchable") and since is not None:
            stops.append(at - since)
            since = None
    return stops


def test_a_full_client_queue_is_fetched_again_at_once(procs, broker):
    # With a queue of 100 messages the client's every fetch fills it. On its
    # own the client would then look again up to a second later.
    topic = create_topic(broker, unique("full"), partitions=2)
    subprocess.run([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                    "--bootstrap", broker, "--topic", topic, "--count", "4000",
                    "--size", "medium", "--round-robin"],
                   check=True, capture_output=True, timeout=300)
    p = started(consumer(procs, broker, topic, unique("g"), "-c", "4000",
                         "-X", "queued.min.messages=100", "-X", "debug=fetch"),
                topic, partitions=2)
    assert p.finish(120) == 0
    assert "Stopped: 4000 packets" in p.out
    for partition in (0, 1):
        stops = full_queue_stops(p.err, topic, partition)
        assert stops, p.describe("the queue never filled")
        assert max(stops) < 0.5, stops


def test_ctrl_c_in_a_flood_of_tiny_messages_ends_in_a_moment(procs, broker):
    # 300,000 one-byte messages, none an S22 packet: each prints a line. What
    # is in flight is bounded by count too (30,000, and a batch of 1,000
    # being handed), so little follows Ctrl-C.
    topic = create_topic(broker, unique("flood"))
    produce(broker, topic, [b"\x03"] * 300000)
    p = started(consumer(procs, broker, topic, unique("g")), topic)
    p.wait_for("[+] Cannot decode packet ")
    assert p.stop(30) == 0
    after = p.out[p.out.index("Terminated by CTRL-C "):]
    assert sum(line.startswith("[+] Cannot decode") for line in after) <= 32000
    assert p.exited - p.interrupted < 5
    assert report_lines(p)[1] < 300000


def test_partition_ends_print_eof_and_no_error(procs, broker):
    topic = create_topic(broker, unique("eof"), partitions=2)
    produce_spread(broker, topic, packets(10), 2)
    p = started(consumer(procs, broker, topic, unique("g"), "-X", "enable.partition.eof=true"),
                topic, partitions=2)
    p.wait_for("EOF")
    p.wait_for("EOF")
    drained(p)
    assert p.stop() == 0
    assert p.out.count("EOF") == 2
    assert not any(line.startswith("[+] Received error notification") for line in p.out)
    assert report_lines(p)[1] == 10


def test_a_topic_that_does_not_exist_gives_an_error_notification(procs, broker):
    p = consumer(procs, broker, unique("missing"), unique("g"))
    p.wait_for("[+] Received error notification: Broker: Unknown topic or partition",
               timeout=60)
    assert p.stop() == 0


# --- standard output that fails ---------------------------------------------

def test_a_reader_that_goes_away_at_ctrl_c_leaves_the_position_committed(broker):
    # As `packet-consumer | tee run.log` ended by the terminal's Ctrl-C.
    topic = create_topic(broker, unique("pipe"), partitions=2)
    group = unique("g")
    produce_spread(broker, topic, packets(3000), 2)
    host, port = broker.split(":")
    p = subprocess.Popen([program("packet-consumer"), "--ip", host, "--port", port,
                          "--topic", topic, "--groupID", group],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in p.stdout:
        if line == "NO MESSAGE\n":
            break
    p.stdout.close()
    p.send_signal(signal.SIGINT)
    _out, err = p.communicate(timeout=30)
    assert p.returncode == 1
    assert "Cannot write to standard output: Broken pipe" in err
    assert committed(broker, group, topic, 2) == end_offsets(broker, topic, 2)


@pytest.mark.parametrize("sink", ["head", "/dev/full"])
def test_a_failing_standard_output_stops_the_run_and_commits(broker, sink):
    topic = create_topic(broker, unique("sink"))
    group = unique("g")
    produce(broker, topic, packets(50000))
    host, port = broker.split(":")
    argv = [program("packet-consumer"), "--ip", host, "--port", port, "--topic", topic,
            "--groupID", group]
    if sink == "head":
        # The reader closes the pipe after a few lines, while packets flow.
        reader = subprocess.Popen(["head", "-n", "9"], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL)
        p = subprocess.run(argv, stdout=reader.stdin, stderr=subprocess.PIPE, text=True,
                           timeout=60)
        reader.stdin.close()
        reader.wait(10)
        expected = "Cannot write to standard output: Broken pipe"
    else:
        with open(sink, "w") as full:
            p = subprocess.run(argv, stdout=full, stderr=subprocess.PIPE, text=True,
                               timeout=60)
        expected = "Cannot write to standard output: No space left on device"
    assert p.returncode == 1
    assert expected in p.stderr.splitlines(), p.stderr
    if sink == "head":
        # The first packet's lines were the first to fail: what was read by
        # then is committed.
        assert 1 <= committed(broker, group, topic)[0] <= 50000
