"""tools/s22-produce: what it writes, read back and decoded by fastavro."""

import os
import re
import signal
import sys
import time

from confluent_kafka import Consumer
from confluent_kafka.admin import AdminClient

from support.brokers import broker_pid, local_kafka, suite_port
from support.processes import Proc, unique
import s22

PRODUCE = os.path.join(s22.ROOT, "tools", "s22-produce")
SUMMARY = re.compile(r"s22-produce: (\d+) packets, (\d+) bytes, [\d.]+ s, \d+ packets/s to \S+$")


def read_back(bootstrap, topic, n, timeout=60):
    c = Consumer({"bootstrap.servers": bootstrap, "group.id": unique("check"),
                  "auto.offset.reset": "earliest"})
    c.subscribe([topic])
    got, deadline = [], time.monotonic() + timeout
    try:
        while len(got) < n and time.monotonic() < deadline:
            m = c.poll(1)
            if m is not None and m.error() is None:
                got.append((m.partition(), s22.decode(m.value()), len(m.value())))
        extra = c.poll(2)
        assert extra is None or extra.error() is not None, "more packets than asked for"
    finally:
        c.close()
    return got


def test_count_is_exact_with_a_running_ssc_and_the_size_asked_for(broker):
    topic = unique("produce")
    p = Proc([sys.executable, PRODUCE, "--bootstrap", broker, "--topic", topic,
              "--partitions", "2", "--count", "500", "--size", "medium"])
    assert p.finish(60) == 0, p.err
    m = SUMMARY.match(p.out[-1])
    assert m and m.group(1) == "500", p.out
    got = read_back(broker, topic, 500)
    assert sorted(r["ssc"] for _, r, _ in got) == list(range(500))
    # The topic it made has the two partitions asked for. Which of them a
    # packet goes to is the client's choice: a burst this short can all go
    # to one.
    assert len(AdminClient({"bootstrap.servers": broker}).list_topics(
        topic, timeout=10).topics[topic].partitions) == 2
    assert {part for part, _, _ in got} <= {0, 1}
    assert sum(size for _, _, size in got) == int(m.group(2))
    for _, r, _ in got:
        assert len(r["pdmBlocks"]) == s22.SIZES["medium"]
        for b in r["pdmBlocks"]:
            for samples in (b["samples4"], b["samples5"]):
                assert len(samples) == s22.SAMPLES
                assert all(0 <= v <= 4095 for v in samples)


def test_every_block_layout_carries_the_same_packets_and_the_consumer_decodes_them(broker):
    from support.processes import program
    import subprocess
    decoded = {}
    for layout in ("one", "eights", "random", "shares"):
        topic = unique(f"layout-{layout}")
        p = Proc([sys.executable, PRODUCE, "--bootstrap", broker, "--topic", topic,
                  "--partitions", "1", "--count", "300", "--size", "large",
                  "--layout", layout])
        assert p.finish(60) == 0, p.err
        got = read_back(broker, topic, 300)
        decoded[layout] = [r for _, r, _ in got]
        host, port = broker.split(":")
        r = subprocess.run([program("packet-consumer"), "--ip", host, "--port", port,
                            "--topic", topic, "--groupID", unique("g"), "-e"],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 and "Tot Packets : 300" in r.stdout, r.stderr
        assert "Cannot decode" not in r.stdout
    assert all(packets == decoded["one"] for packets in decoded.values())


def test_a_stopped_broker_is_reported_with_the_undelivered_count(tmp_path):
    port = suite_port(30)
    local_kafka("start", port, str(tmp_path))
    try:
        p = Proc([sys.executable, PRODUCE, "--bootstrap", f"127.0.0.1:{port}",
                  "--topic", "lost", "--rate", "500", "--size", "small",
                  "--timeout", "3"])
        time.sleep(2)  # let packets flow before the broker goes
        pid = broker_pid(port, str(tmp_path))
        os.kill(pid, signal.SIGKILL)
        time.sleep(1)
        p.interrupt()
        assert p.finish(30) == 1
    finally:
        local_kafka("stop", port, str(tmp_path), check=False)
    sent = int(SUMMARY.match(p.out[-1]).group(1))
    m = re.search(r"s22-produce: (\d+) of (\d+) packets were not delivered: ", "\n".join(p.err))
    assert m, p.err
    assert int(m.group(2)) == sent and 0 < int(m.group(1)) <= sent
