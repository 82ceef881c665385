"""The suite's own Kafka brokers (scripts/local-kafka), and the Kafka
helpers the tests use on the Python client (confluent-kafka)."""

import os
import subprocess
import time

import pytest

from support.processes import BUILD, ROOT, unique

# The suite's brokers: ports of their own, all within 100 above
# TEST_KAFKA_PORT, so a running demo (9092) and anything else on the machine
# are left alone. A broker takes its client port and the one above it (its
# controller); local-kafka refuses a port in use, naming it.
TEST_KAFKA_PORT = int(os.environ.get("TEST_KAFKA_PORT", "19092"))
TEST_KAFKA_DIR = os.path.join(BUILD, "test-kafka")


def suite_port(offset):
    """A port of the suite's own, `offset` (below 99) above TEST_KAFKA_PORT."""
    assert 0 <= offset < 99
    return TEST_KAFKA_PORT + offset


def local_kafka(command, port, kafka_dir=TEST_KAFKA_DIR, check=True, nodes=1,
                env=None):
    """scripts/local-kafka COMMAND; `env` adds settings (KAFKA_SASL_USERS...).
    nodes=None gives no node count: the one the last start remembered."""
    env = dict(os.environ, KAFKA_PORT=str(port), KAFKA_DIR=kafka_dir, **(env or {}))
    env.pop("KAFKA_NODES", None)
    if nodes is not None:
        env["KAFKA_NODES"] = str(nodes)
    done = subprocess.run([os.path.join(ROOT, "scripts", "local-kafka"), command],
                          env=env, capture_output=True, text=True, timeout=120)
    if check and done.returncode != 0:
        pytest.fail(f"local-kafka {command} (port {port}) exited {done.returncode}:\n"
                    f"{done.stdout}{done.stderr}")
    return done


def broker_pid(port, kafka_dir=TEST_KAFKA_DIR):
    """The process of the local broker on that port, from its pid file."""
    with open(os.path.join(kafka_dir, str(port), "pid")) as f:
        return int(f.read())


def fresh_brokers(port, kafka_dir=TEST_KAFKA_DIR, nodes=1, env=None):
    """Starts the suite's broker (or cluster) on `port` with no data of an
    earlier run; the bootstrap list. The caller stops it, in a `finally`,
    even when this fails."""
    local_kafka("stop", port, kafka_dir, check=False, nodes=nodes, env=env)
    for i in range(nodes):
        subprocess.run(["rm", "-rf", os.path.join(kafka_dir, str(port + 2 * i))], check=True)
    started = local_kafka("start", port, kafka_dir, check=False, nodes=nodes, env=env)
    if started.returncode != 0:
        pytest.fail(f"the test broker on port {port} did not start:\n"
                    f"{started.stdout}{started.stderr}")
    return ",".join(f"127.0.0.1:{port + 2 * i}" for i in range(nodes))


def fresh_cluster(port, kafka_dir, nodes=3, env=None):
    """The body of a cluster fixture: yields the bootstrap list of a fresh
    cluster in a folder of its own, and stops it at the end, even when its
    start failed."""
    try:
        subprocess.run(["rm", "-rf", kafka_dir], check=True)
        yield fresh_brokers(port, kafka_dir, nodes=nodes, env=env)
    finally:
        local_kafka("stop", port, kafka_dir, check=False, nodes=nodes, env=env)


def create_topic(bootstrap, topic, partitions=1, replicas=1, client=None):
    """`client`: extra client properties, such as a secured listener's."""
    from confluent_kafka.admin import AdminClient, NewTopic
    admin = AdminClient({"bootstrap.servers": bootstrap, **(client or {})})
    admin.create_topics([NewTopic(topic, partitions, replicas)])[topic].result(timeout=30)
    # Wait until the broker reports every partition with a leader.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        t = admin.list_topics(topic, timeout=10).topics.get(topic)
        if t and t.error is None and len(t.partitions) == partitions and \
                all(p.leader >= 0 for p in t.partitions.values()):
            return topic
        time.sleep(0.1)
    raise AssertionError(f"topic {topic} has no leaders after 30s")


def produce(bootstrap, topic, payloads, partition=0, client=None):
    """Writes the payloads in order to one partition and waits for every
    delivery; fails on any that was not delivered. Idempotent, so that a
    batch retried (a topic whose leader is not known yet) keeps its place."""
    from confluent_kafka import Producer
    producer = Producer({"bootstrap.servers": bootstrap, "linger.ms": 5,
                         "enable.idempotence": True, **(client or {})})
    failures = []
    for payload in payloads:
        while True:
            try:
                producer.produce(topic, payload, partition=partition,
                                 on_delivery=lambda err, _m: err and failures.append(err))
                break
            except BufferError:
                producer.poll(0.1)
    assert producer.flush(30) == 0, "packets still queued after 30s"
    assert not failures, failures[:3]


def committed(bootstrap, group, topic, partitions=1, client=None):
    """The group's committed offset for each partition; -1001 for none.
    `client`: extra client properties, such as a secured listener's."""
    from confluent_kafka import Consumer, TopicPartition
    c = Consumer({"bootstrap.servers": bootstrap, "group.id": group, **(client or {})})
    try:
        return [tp.offset for tp in
                c.committed([TopicPartition(topic, p) for p in range(partitions)],
                            timeout=30)]
    finally:
        c.close()


def end_offsets(bootstrap, topic, partitions=1):
    """The offset after the last message of each partition."""
    from confluent_kafka import Consumer, TopicPartition
    c = Consumer({"bootstrap.servers": bootstrap, "group.id": unique("watermarks")})
    try:
        return [c.get_watermark_offsets(TopicPartition(topic, p), timeout=30)[1]
                for p in range(partitions)]
    finally:
        c.close()
