"""packet-consumer against a three-node cluster of the suite's own, while a
node dies and comes back: nothing delivered is lost, and the count is exact
unless a commit failed while the group's coordinator was gone."""

import os
import signal
import subprocess
import sys
import time

import pytest

from support.brokers import (committed, create_topic, end_offsets, fresh_cluster, local_kafka,
                             suite_port)
from support.processes import BUILD, program, unique
from support.runs import report_lines
import s22

NODES = 3
PORT = suite_port(50)  # nodes on PORT, PORT + 2, PORT + 4; controllers above each
KAFKA_DIR = os.path.join(BUILD, "test-kafka-cluster")
PARTITIONS = 6
PACKETS = 40000


def node_port(node_id):
    return PORT + 2 * (node_id - 1)


@pytest.fixture(scope="module")
def cluster():
    """The bootstrap list of a fresh three-node cluster."""
    yield from fresh_cluster(PORT, KAFKA_DIR, NODES)


def coordinator(bootstrap, group):
    from confluent_kafka.admin import AdminClient
    admin = AdminClient({"bootstrap.servers": bootstrap})
    return admin.describe_consumer_groups([group])[group].result(timeout=30).coordinator.id


def leaders(bootstrap, topic):
    from confluent_kafka.admin import AdminClient
    admin = AdminClient({"bootstrap.servers": bootstrap})
    return {p.leader for p in admin.list_topics(topic, timeout=30).topics[topic].partitions.values()}


def kill_and_restart(node_id):
    with open(os.path.join(KAFKA_DIR, str(node_port(node_id)), "pid")) as f:
        os.kill(int(f.read()), signal.SIGKILL)
    time.sleep(4)
    assert local_kafka("start", PORT, KAFKA_DIR, check=False, nodes=NODES).returncode == 0


def run_through_a_node_failure(procs, cluster, pick_node):
    """Streams PACKETS packets into a 6-partition, 3-replica topic, kills the
    node pick_node(group, topic) chooses while packet-consumer reads, starts
    it again, and stops the consumer once it has read everything."""
    topic = create_topic(cluster, unique("ha"), PARTITIONS, replicas=3)
    group = unique("g")
    producer = procs([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                      "--bootstrap", cluster, "--topic", topic, "--rate", "2500",
                      "--count", str(PACKETS), "--size", "small"])
    p = procs([program("packet-consumer"), "--ip", "127.0.0.1", "--port", str(PORT),
               "--topic", topic, "--groupID", group])
    p.wait_for("Got assigned: ", timeout=60)
    p.wait_for("Tot Packets : 5000", timeout=60)
    kill_and_restart(pick_node(group, topic))
    assert producer.finish(180) == 0, producer.describe("packets not delivered")
    p.wait_for(f"Tot Packets : {PACKETS}", timeout=120)
    p.wait_for("NO MESSAGE", timeout=60)
    assert p.stop(60) == 0, p.describe("exit status")
    count = report_lines(p)[1]
    assert committed(cluster, group, topic, PARTITIONS) == \
        end_offsets(cluster, topic, PARTITIONS)
    assert sum(end_offsets(cluster, topic, PARTITIONS)) == PACKETS
    return p, count


def test_the_coordinator_dies_and_nothing_is_lost(procs, cluster):
    p, count = run_through_a_node_failure(
        procs, cluster, lambda group, _topic: coordinator(cluster, group))
    # A revocation while the coordinator was gone could not commit: the
    # partitions then start again from their last committed position.
    failed_revoke_commit = any(line.startswith("Failed to commit ") for line in p.err)
    if failed_revoke_commit:
        assert count >= PACKETS
    else:
        assert count == PACKETS


def test_a_partition_leader_dies_and_the_count_is_exact(procs, cluster):
    def a_leader_not_coordinating(group, topic):
        return min(leaders(cluster, topic) - {coordinator(cluster, group)})

    _p, count = run_through_a_node_failure(procs, cluster, a_leader_not_coordinating)
    assert count == PACKETS


def test_the_final_commit_succeeds_while_the_coordinators_node_is_down(procs, cluster):
    # The group's positions live in the offsets topic, replicated on all
    # three nodes: another node takes over as coordinator.
    topic = create_topic(cluster, unique("down"), PARTITIONS, replicas=3)
    group = unique("g")
    subprocess.run([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                    "--bootstrap", cluster, "--topic", topic, "--count", "6000",
                    "--size", "small"], check=True, capture_output=True, timeout=120)
    p = procs([program("packet-consumer"), "--ip", "127.0.0.1", "--port", str(PORT),
               "--topic", topic, "--groupID", group])
    p.wait_for("Tot Packets : 5000", timeout=60)
    p.wait_for("NO MESSAGE", timeout=60)
    node = coordinator(cluster, group)
    with open(os.path.join(KAFKA_DIR, str(node_port(node)), "pid")) as f:
        os.kill(int(f.read()), signal.SIGKILL)
    try:
        # The controller gives the group's partition of the offsets topic a
        # new leader once it has missed the dead node's heartbeats (about
        # 9 s); the final commit is made after that, the node still down.
        deadline = time.monotonic() + 60
        while coordinator(cluster, group) == node:
            assert time.monotonic() < deadline, "the group kept its dead coordinator"
            time.sleep(0.5)
        assert p.stop(60) == 0, p.describe("exit status")
        assert report_lines(p)[1] == 6000
        # A partition the producer left empty was never read from: nothing
        # is committed there (-1001), and a next run starts at its 0.
        positions = committed(cluster, group, topic, PARTITIONS)
        ends = end_offsets(cluster, topic, PARTITIONS)
        assert [pos if end > 0 else max(pos, 0) for pos, end in zip(positions, ends)] == ends
    finally:
        time.sleep(4)
        assert local_kafka("start", PORT, KAFKA_DIR, check=False, nodes=NODES).returncode == 0
