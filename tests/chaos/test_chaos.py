"""A chaos run: a three-node cluster of the suite's own and a topic of 6
partitions with 3 replicas, a producer writing steadily (acks=all,
idempotent, every packet with its own SSC) and members of one group reading
it, while a schedule drawn from a seed kills and restarts nodes, freezes the
coordinator's node, restarts members and has members join and leave. When
it is over, every run's count adds up to exactly what the producer wrote,
the group's committed positions are the partitions' ends, and the group's
answer merged from every run's report (packet-report merge) is the
producer's: every offset counted once, each source's sequence as written.

CHAOS_SECONDS  how long faults are injected (default 60)
CHAOS_SEED     the schedule's seed (default: a new one, printed)
"""

import json
import os
import random
import re
import signal
import subprocess
import sys
import time
from collections import Counter

import pytest

from conftest import (BUILD, committed, end_offsets, fresh_cluster, local_kafka,
                      producer_truth, program, report_lines, sequence_figures, suite_port,
                      unique)
import s22

NODES = 3
PORT = suite_port(80)  # nodes on PORT, PORT + 2, PORT + 4; controllers above each
KAFKA_DIR = os.path.join(BUILD, "test-kafka-chaos")
PARTITIONS = 6
RATE = 2000  # packets per second
SHUTDOWN_BOUND = 25  # seconds from Ctrl-C to exit, as the README promises
CHAOS_SECONDS = float(os.environ.get("CHAOS_SECONDS", "60"))
CHAOS_SEED = int(os.environ.get("CHAOS_SEED", str(random.SystemRandom().randrange(1 << 31))))


def node_port(node_id):
    return PORT + 2 * (node_id - 1)


def node_pid(node_id):
    with open(os.path.join(KAFKA_DIR, str(node_port(node_id)), "pid")) as f:
        return int(f.read())


def netem_offered():
    """Whether this kernel can delay and drop packets (tc netem), tried in
    a network namespace of the test's own."""
    try:
        return subprocess.run(
            ["unshare", "--net", "--map-root-user", "sh", "-c",
             "ip link set lo up && tc qdisc add dev lo root netem delay 1ms"],
            capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@pytest.fixture(scope="module")
def cluster():
    """The bootstrap list of a fresh three-node cluster."""
    yield from fresh_cluster(PORT, KAFKA_DIR, NODES)


def start_nodes():
    started = local_kafka("start", PORT, KAFKA_DIR, check=False, nodes=NODES)
    assert started.returncode == 0, started.stdout + started.stderr


def coordinator(bootstrap, group):
    """The node id of the group's coordinator, or None while it cannot be
    told (a node frozen or down)."""
    from confluent_kafka.admin import AdminClient
    admin = AdminClient({"bootstrap.servers": bootstrap})
    try:
        return admin.describe_consumer_groups([group], request_timeout=5)[group] \
            .result(timeout=10).coordinator.id
    except Exception:  # noqa: BLE001 - any failure only means: not known now
        return None


def producer(procs, bootstrap, topic, count):
    """Three telescopes' sources, each with a counter of its own: at the
    end the producer gives its account of each."""
    return procs([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                  "--bootstrap", bootstrap, "--topic", topic, "--rate", str(RATE),
                  "--count", str(count), "--size", "small", "--timeout", "300",
                  "--telescopes", "3"])


class Group:
    """The members of one group: started, stopped with Ctrl-C (each run's
    exit status, report and shutdown time checked) and counted."""

    def __init__(self, procs, topic, extra=(), reports=None):
        self.procs, self.topic, self.extra = procs, topic, list(extra)
        self.name = unique("chaos")
        self.members, self.counts = [], []
        # With a folder: every run checks sequences and writes its report
        # there.
        self.reports_dir, self.reports = reports, []

    def reporting(self):
        if self.reports_dir is None:
            return []
        self.reports.append(self.reports_dir / f"run-{len(self.reports)}.json")
        return ["--check-sequence", "--report-json", str(self.reports[-1])]

    def join(self):
        member = self.procs([program("packet-consumer"), "--ip", "127.0.0.1",
                             "--port", str(PORT), "--topic", self.topic,
                             "--groupID", self.name, *self.extra, *self.reporting()])
        # Its Ctrl-C handler is in place from here on.
        member.wait_for("running...", timeout=60)
        self.members.append(member)
        return member

    def leave(self, member):
        self.members.remove(member)
        member.interrupt()
        code = member.finish(SHUTDOWN_BOUND + 15)
        assert code == 0, member.describe("exit status")
        assert member.exited - member.interrupted < SHUTDOWN_BOUND, \
            member.describe("shutdown took too long")
        self.counts.append(report_lines(member)[1])

    def merged(self):
        """packet-report merge of every run's report, as JSON."""
        r = subprocess.run([program("packet-report"), "merge", *map(str, self.reports),
                            "--json", "-"], capture_output=True, text=True, timeout=300)
        assert r.returncode == 0 and r.stderr == "", r.stderr
        return json.loads("{" + r.stdout.partition("\n{")[2])

    def read_the_rest(self):
        """A last run with -e: it reads from the committed positions to the
        ends and stops there. A member whose leaving was lost with a killed
        coordinator stays in the group until its session ends (45 s): the
        run waits longer than that to be assigned."""
        rest = self.procs([program("packet-consumer"), "--ip", "127.0.0.1",
                           "--port", str(PORT), "--topic", self.topic,
                           "--groupID", self.name, "-e", "--connect-timeout", "90",
                           *self.extra, *self.reporting()])
        assert rest.finish(180) == 0, rest.describe("exit status")
        assert "Stopped: end of topic" in rest.out
        at = next(i for i, line in enumerate(rest.out) if line.startswith("Elapsed time"))
        self.counts.append(int(rest.out[at + 1].split(" : ")[1]))


def schedule(rng, seconds, netem):
    """(at, kind, seconds it lasts) from the seed: a fault every 3 to 7 s."""
    kinds = ["kill-node", "freeze-coordinator", "restart-member", "member-joins-and-leaves"]
    if netem:
        kinds.append("network-delay-and-loss")
    events, at = [], rng.uniform(3, 6)
    while at < seconds - 5:
        events.append((round(at, 1), rng.choice(kinds), round(rng.uniform(2, 5), 1)))
        at += rng.uniform(3, 7)
    return events


def test_a_chaos_run_loses_and_repeats_nothing(procs, cluster, capsys, tmp_path):
    rng = random.Random(CHAOS_SEED)
    netem = netem_offered()
    events = schedule(rng, CHAOS_SECONDS, netem)
    with capsys.disabled():
        print(f"\nchaos: seed {CHAOS_SEED} (CHAOS_SEED), {CHAOS_SECONDS:g} s; "
              f"netem {'offered' if netem else 'not offered by this kernel: no network faults'}")
        for at, kind, lasting in events:
            print(f"chaos:   {at:6.1f} s  {kind} ({lasting} s)")

    topic = unique("chaos")
    count = int(RATE * (CHAOS_SECONDS + 10))
    subprocess.run([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                    "--bootstrap", cluster, "--topic", topic, "--partitions",
                    str(PARTITIONS), "--replicas", "3", "--create-only"],
                   check=True, capture_output=True, timeout=60)
    group = Group(procs, topic, reports=tmp_path)
    for _ in range(2 + rng.randrange(2)):
        group.join()
    writer = producer(procs, cluster, topic, count)

    injected = Counter()
    began = time.monotonic()
    for at, kind, lasting in events:
        time.sleep(max(0.0, began + at - time.monotonic()))
        injected[kind] += 1
        if kind == "kill-node":
            os.kill(node_pid(rng.randint(1, NODES)), signal.SIGKILL)
            time.sleep(lasting)
            start_nodes()
        elif kind == "freeze-coordinator":
            node = coordinator(cluster, group.name) or rng.randint(1, NODES)
            pid = node_pid(node)
            os.kill(pid, signal.SIGSTOP)
            try:
                time.sleep(lasting)
            finally:
                os.kill(pid, signal.SIGCONT)
        elif kind == "restart-member":
            group.leave(rng.choice(group.members))
            group.join()
        elif kind == "member-joins-and-leaves":
            extra = group.join()
            time.sleep(lasting)
            group.leave(extra)

    assert writer.finish(300) == 0, writer.describe("packets not delivered")
    # Every member stops with Ctrl-C; a last run reads what they had not.
    while group.members:
        group.leave(group.members[0])
    group.read_the_rest()

    ends = end_offsets(cluster, topic, PARTITIONS)
    counted = sum(group.counts)
    with capsys.disabled():
        print(f"chaos: faults {dict(injected)}; {count} packets written, "
              f"{counted} counted over {len(group.counts)} runs, "
              f"excess {max(counted - count, 0)}, missing {max(count - counted, 0)}")
    assert sum(ends) == count, "the log holds other than what the producer wrote"
    assert counted == count, group.counts
    assert committed(cluster, group.name, topic, PARTITIONS) == ends
    # The group's answer from every run's report: each offset counted once,
    # none left out, and each source's sequence as the producer wrote it.
    merged = group.merged()
    assert (merged["uniquePackets"], merged["rereadPackets"], merged["gapOffsets"],
            merged["exact"], merged["sequenceExact"]) == (count, counted - count, 0, True, True)
    assert [p["lastOffset"] + 1 for p in merged["partitions"]] == ends
    truth = producer_truth(writer.out)
    assert truth and sequence_figures(merged["sequence"]) == truth


def test_a_killed_member_rereads_no_more_than_it_read_since_its_last_commit(
        procs, cluster):
    # Shorter sessions, so that the survivor takes the killed member's
    # partitions over within seconds.
    topic = unique("killed")
    count = RATE * 20
    subprocess.run([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                    "--bootstrap", cluster, "--topic", topic, "--partitions",
                    str(PARTITIONS), "--replicas", "3", "--create-only"],
                   check=True, capture_output=True, timeout=60)
    group = Group(procs, topic, ["-X", "session.timeout.ms=6000"])
    victim = group.join()
    victim.wait_for("Got assigned: ", timeout=60)
    writer = producer(procs, cluster, topic, count)
    time.sleep(3)
    # A second member: the victim's revocation commits what it had counted,
    # and it keeps half of the partitions.
    survivor = group.join()
    survivor.wait_for("Got assigned: ", timeout=60)
    held = victim.wait_for("Got assigned: ", timeout=60)
    time.sleep(3)
    victim.p.send_signal(signal.SIGKILL)
    victim.finish()
    group.members.remove(victim)
    # Only the victim has committed yet, once, at the revocation the
    # survivor's joining made: that much of its count stands. What it read
    # after that is read again by the survivor: at most, on the victim's
    # partitions, from those positions to the ends at its death.
    positions = [max(p, 0) for p in committed(cluster, group.name, topic, PARTITIONS)]
    ends_then = end_offsets(cluster, topic, PARTITIONS)
    mine = [int(p) for p in re.findall(rf"{re.escape(topic)}\[(\d+):", held)]
    since_commit = sum(ends_then[p] - positions[p] for p in mine)
    last_total = max([int(line.split(" : ")[1]) for line in victim.out
                      if line.startswith("Tot Packets : ")], default=0)

    assert writer.finish(120) == 0, writer.describe("packets not delivered")
    group.leave(survivor)
    group.read_the_rest()
    ends = end_offsets(cluster, topic, PARTITIONS)
    assert sum(ends) == count
    # Every packet is counted at least once: the victim's committed part and
    # the later runs add up to all of them.
    assert sum(positions) + sum(group.counts) == count, (positions, group.counts)
    # And what is counted twice is no more than the victim read since its
    # last commit.
    assert last_total <= sum(positions) + since_commit, (last_total, positions, since_commit)
    assert committed(cluster, group.name, topic, PARTITIONS) == ends
