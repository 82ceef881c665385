"""A chaos run: a three-node cluster of the suite's own and a topic of 6
partitions with 3 replicas, a producer writing steadily (acks=all,
idempotent, every packet with its own SSC) and members of one group reading
it, while a schedule drawn from a seed kills and restarts nodes, freezes the
coordinator's node, freezes a member past its session, adds partitions to
the topic, restarts members, has members join and leave, and cuts, drops
and delays the members' packets on their way to the nodes. When it is
over, the group's answer merged from every run's report (packet-report
merge) is the producer's: every offset counted, what was counted twice is
no more than what the runs said they had not committed, each source's
sequence as written, and the group's committed positions are the
partitions' ends.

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

from chaos_network import ChaosNetwork
from support.brokers import committed, end_offsets, fresh_cluster, local_kafka, suite_port
from support.processes import BUILD, program, unique
from support.reports import producer_truth, sequence_figures
from support.runs import report_lines
import s22

NODES = 3
PORT = suite_port(80)  # nodes on PORT, PORT + 2, PORT + 4; controllers above each
EXTRA_OFFSET = 8  # the members' listener of each node: PORT + 8, + 10, + 12
KAFKA_DIR = os.path.join(BUILD, "test-kafka-chaos")
PARTITIONS = 6
ADDED_PARTITIONS = 2  # at each addition
ASSIGNED_WITHIN = 15  # seconds from an addition to the new partitions' assignment
RATE = 2000  # packets per second
SHUTDOWN_BOUND = 32  # seconds from Ctrl-C to exit with the group's account (doc/client-and-commits.md)
SESSION_MS = 6000  # the session of a member that is frozen
FROZEN_SECONDS = 1.5 * SESSION_MS / 1000
CHAOS_SECONDS = float(os.environ.get("CHAOS_SECONDS", "60"))
CHAOS_SEED = int(os.environ.get("CHAOS_SEED", str(random.SystemRandom().randrange(1 << 31))))

KINDS = ["kill-node", "freeze-coordinator", "freeze-member", "add-partitions",
         "restart-member", "member-joins-and-leaves"]
NETWORK_KINDS = ["cut-node", "cut-all", "packet-loss", "delay"]


def node_port(node_id):
    return PORT + 2 * (node_id - 1)


def node_pid(node_id):
    with open(os.path.join(KAFKA_DIR, str(node_port(node_id)), "pid")) as f:
        return int(f.read())


@pytest.fixture(scope="module")
def network():
    """The members' own network, or None where this machine cannot make
    one (the run then has no network faults, and says why). A SIGTERM
    (a timeout's) ends the run as Ctrl-C does, so that it is undone."""
    def interrupted(_signum, _frame):
        raise KeyboardInterrupt("SIGTERM")
    before = signal.signal(signal.SIGTERM, interrupted)
    net = ChaosNetwork()
    try:
        try:
            net.start()
        except (OSError, RuntimeError, subprocess.TimeoutExpired) as e:
            net.close()
            yield None, str(e)
            return
        yield net, None
    finally:
        net.close()
        signal.signal(signal.SIGTERM, before)


@pytest.fixture(scope="module")
def cluster(network):
    """The bootstrap list of a fresh three-node cluster; with the members'
    network, every node listens there too."""
    net, _ = network
    env = {"KAFKA_EXTRA_LISTENER": f"{net.host_address}:{EXTRA_OFFSET}"} if net else None
    yield from fresh_cluster(PORT, KAFKA_DIR, NODES, env=env)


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


def settle(bootstrap, group, members, seconds=90):
    """Waits until the group is stable with exactly `members` members: a
    member whose leaving was lost with a node stays in it until its session
    ends (45 s), and no rebalance completes before that. Returns the
    seconds waited."""
    from confluent_kafka import ConsumerGroupState
    from confluent_kafka.admin import AdminClient
    admin = AdminClient({"bootstrap.servers": bootstrap})
    began = time.monotonic()
    while time.monotonic() - began < seconds:
        try:
            described = admin.describe_consumer_groups([group], request_timeout=5)[group] \
                .result(timeout=10)
            if described.state == ConsumerGroupState.STABLE and \
                    len(described.members) == members:
                return time.monotonic() - began
        except Exception:  # noqa: BLE001 - a node down: ask again
            pass
        time.sleep(0.5)
    raise AssertionError(f"the group did not settle with {members} members within {seconds} s")


def add_partitions(bootstrap, topic, total):
    from confluent_kafka.admin import AdminClient, NewPartitions
    admin = AdminClient({"bootstrap.servers": bootstrap})
    admin.create_partitions([NewPartitions(topic, total)], request_timeout=30)[topic] \
        .result(timeout=60)


def producer(procs, bootstrap, topic, count):
    """Three telescopes' sources, each with a counter of its own: at the
    end the producer gives its account of each. It looks at the topic's
    partitions every 5 s, so that it writes to those added."""
    return procs([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                  "--bootstrap", bootstrap, "--topic", topic, "--rate", str(RATE),
                  "--count", str(count), "--size", "small", "--timeout", "300",
                  "--telescopes", "3", "-X", "topic.metadata.refresh.interval.ms=5000"])


def uncommitted(report):
    """The packets a run counted in ranges it did not commit: another run
    may count them again."""
    return sum(r["packets"] for p in report["partitions"] for r in p["ranges"]
               if not r["committed"])


class Group:
    """The members of one group: started, stopped with Ctrl-C (each run's
    exit status, report and shutdown time checked) and counted. With a
    network, they run in it and reach the nodes through it."""

    def __init__(self, procs, topic, extra=(), reports=None, net=None):
        self.procs, self.topic, self.extra, self.net = procs, topic, list(extra), net
        self.name = unique("chaos")
        self.members, self.counts, self.runs = [], [], []
        # With a folder: every run checks sequences and writes its report
        # there.
        self.reports_dir, self.reports = reports, []

    def argv(self, *more):
        if self.net is None:
            where = ["--ip", "127.0.0.1", "--port", str(PORT)]
        else:
            where = ["--ip", self.net.host_address, "--port", str(PORT + EXTRA_OFFSET)]
        argv = [program("packet-consumer"), *where, "--topic", self.topic,
                "--groupID", self.name, *self.extra, *more]
        if self.reports_dir is not None:
            self.reports.append(self.reports_dir / f"run-{len(self.reports)}.json")
            argv += ["--check-sequence", "--report-json", str(self.reports[-1])]
        return self.net.command(argv) if self.net else argv

    def start(self, *more):
        """A run of the group's, with its report's path, if any."""
        run = self.procs(self.argv(*more))
        run.report = self.reports[-1] if self.reports else None
        self.runs.append(run)
        return run

    def join(self, *extra):
        member = self.start(*extra)
        # Its Ctrl-C handler is in place from here on.
        member.wait_for("running...", timeout=60)
        self.members.append(member)
        return member

    def check_exit(self, member, code):
        """0, unless the run says it left packets uncommitted (a partition
        lost while its session had ended, a failed commit): then 1, and its
        standard error says which."""
        committed_all = True
        if member.report is not None:
            with open(member.report) as f:
                committed_all = json.load(f)["committed"]
        assert code == (0 if committed_all else 1), member.describe("exit status")
        if not committed_all:
            assert any(line.startswith("Failed to commit ") for line in member.err), \
                member.describe("uncommitted, and not said")

    def leave(self, member):
        self.members.remove(member)
        member.interrupt()
        code = member.finish(SHUTDOWN_BOUND + 15)
        assert member.exited - member.interrupted < SHUTDOWN_BOUND, \
            member.describe("shutdown took too long")
        self.check_exit(member, code)
        self.counts.append(report_lines(member)[1])

    def merged(self):
        """packet-report merge of every run's report, as JSON."""
        r = subprocess.run([program("packet-report"), "merge", *map(str, self.reports),
                            "--json", "-"], capture_output=True, text=True, timeout=300)
        assert r.returncode == 0 and r.stderr == "", r.stderr
        return json.loads("{" + r.stdout.partition("\n{")[2])

    def uncommitted(self):
        total = 0
        for path in self.reports:
            with open(path) as f:
                total += uncommitted(json.load(f))
        return total

    def read_the_rest(self):
        """A last run with -e: it reads from the committed positions to the
        ends and stops there. A member whose leaving was lost with a killed
        coordinator stays in the group until its session ends (45 s): the
        run waits longer than that to be assigned."""
        rest = self.start("-e", "--connect-timeout", "90")
        self.check_exit(rest, rest.finish(180))
        assert "Stopped: end of topic" in rest.out
        at = next(i for i, line in enumerate(rest.out) if line.startswith("Elapsed time"))
        self.counts.append(int(rest.out[at + 1].split(" : ")[1]))


def schedule(rng, seconds, kinds):
    """(at, kind, seconds it lasts, what it does) from the seed: a fault
    every 3 to 7 s, each kind once first, in a drawn order."""
    first = list(kinds)
    rng.shuffle(first)
    events, at = [], rng.uniform(3, 6)
    while at < seconds - 5 or first:
        kind = first.pop() if first else rng.choice(kinds)
        lasting = round(rng.uniform(3, 8) if kind.startswith("cut") else rng.uniform(2, 5), 1)
        if kind in ("kill-node", "cut-node"):
            detail = {"node": rng.randint(1, NODES)}
        elif kind == "packet-loss":
            detail = {"percent": rng.randint(5, 30)}
        elif kind == "delay":
            ms = rng.randint(20, 150)
            detail = {"ms": ms, "jitter_ms": ms // 2}
        else:
            detail = {}
        events.append((round(at, 1), kind, lasting, detail))
        at += rng.uniform(3, 7)
    return events


def assigned_within(members, topic, partitions, since, seconds):
    """Waits until each of `partitions` is in a "Got assigned" line of a
    member that came after `since`; the seconds it took."""
    deadline = since + seconds
    wanted = {f"{topic}[{p}:" for p in partitions}
    while True:
        seen = {w for m in members for line, at in zip(m.out, m.out_times)
                if at > since and line.startswith("Got assigned: ") for w in wanted if w in line}
        if seen == wanted:
            return time.monotonic() - since
        assert time.monotonic() < deadline, \
            f"partitions {sorted(wanted - seen)} not assigned within {seconds} s of their addition"
        time.sleep(0.2)


def test_a_chaos_run_loses_and_repeats_nothing(procs, network, cluster, capsys, tmp_path):
    net, no_network = network
    rng = random.Random(CHAOS_SEED)
    events = schedule(rng, CHAOS_SECONDS, KINDS + (NETWORK_KINDS if net else []))
    with capsys.disabled():
        print(f"\nchaos: seed {CHAOS_SEED} (CHAOS_SEED), {CHAOS_SECONDS:g} s; "
              + (f"members on {net.inner_address}, nodes at {net.host_address}"
                 if net else f"no network faults: {no_network}"))
        for at, kind, lasting, detail in events:
            print(f"chaos:   {at:6.1f} s  {kind} ({lasting} s) "
                  + " ".join(f"{k} {v}" for k, v in detail.items()))

    topic = unique("chaos")
    count = int(RATE * (CHAOS_SECONDS + 10))
    subprocess.run([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                    "--bootstrap", cluster, "--topic", topic, "--partitions",
                    str(PARTITIONS), "--replicas", "3", "--create-only"],
                   check=True, capture_output=True, timeout=60)
    partitions = PARTITIONS
    group = Group(procs, topic, reports=tmp_path, net=net)
    for _ in range(2 + rng.randrange(2)):
        group.join()
    writer = producer(procs, cluster, topic, count)
    extra_ports = [node_port(n) + EXTRA_OFFSET for n in range(1, NODES + 1)]

    injected, took = Counter(), []
    began = time.monotonic()
    for at, kind, lasting, detail in events:
        time.sleep(max(0.0, began + at - time.monotonic()))
        injected[kind] += 1
        if kind == "kill-node":
            os.kill(node_pid(detail["node"]), signal.SIGKILL)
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
        elif kind == "freeze-member":
            # A member of a short session joins, reads, and is stopped past
            # its session: the group gives its partitions to the others,
            # which read again what it had counted since its last commit.
            # Thawed, it learns they were lost, and says so when it leaves.
            # (The others keep the default session, which none of the other
            # faults outlasts.)
            frozen = group.join("-X", f"session.timeout.ms={SESSION_MS}",
                                "-X", "heartbeat.interval.ms=1000")
            frozen.wait_for("Got assigned: ", timeout=60)
            time.sleep(lasting)
            os.kill(frozen.p.pid, signal.SIGSTOP)
            try:
                time.sleep(FROZEN_SECONDS)
            finally:
                os.kill(frozen.p.pid, signal.SIGCONT)
            time.sleep(5)
            group.leave(frozen)
        elif kind == "add-partitions":
            # The time is the program's (its look at the topic, then the
            # rebalance), not that of an earlier fault's rebalance still
            # waiting for a member that is gone.
            settle(cluster, group.name, len(group.members))
            added_at = time.monotonic()
            add_partitions(cluster, topic, partitions + ADDED_PARTITIONS)
            new = range(partitions, partitions + ADDED_PARTITIONS)
            partitions += ADDED_PARTITIONS
            took.append(assigned_within(group.members, topic, new, added_at, ASSIGNED_WITHIN))
        elif kind == "restart-member":
            group.leave(rng.choice(group.members))
            group.join()
        elif kind == "member-joins-and-leaves":
            extra = group.join()
            time.sleep(lasting)
            group.leave(extra)
        else:
            if kind == "cut-node":
                net.cut([extra_ports[detail["node"] - 1]])
            elif kind == "cut-all":
                net.cut(extra_ports)
            elif kind == "packet-loss":
                net.lose(extra_ports, detail["percent"])
            else:
                net.delay(detail["ms"], detail["jitter_ms"])
            try:
                time.sleep(lasting)
            finally:
                net.heal()

    assert writer.finish(300) == 0, writer.describe("packets not delivered")
    # Every member stops with Ctrl-C; a last run reads what they had not.
    while group.members:
        group.leave(group.members[0])
    group.read_the_rest()

    ends = end_offsets(cluster, topic, partitions)
    counted = sum(group.counts)
    merged = group.merged()
    said = group.uncommitted()
    with capsys.disabled():
        print(f"chaos: faults {dict(injected)}; {count} packets written to {partitions} "
              f"partitions, {counted} counted over {len(group.counts)} runs, "
              f"{merged['uniquePackets']} once, {merged['rereadPackets']} read again, "
              f"{said} said uncommitted, missing {max(count - merged['uniquePackets'], 0)}; "
              f"added partitions assigned after {', '.join(f'{t:.1f}' for t in took)} s; "
              f"{time.monotonic() - began:.0f} s")
    assert sum(ends) == count, "the log holds other than what the producer wrote"
    # (A partition added late may hold nothing, and so no position.)
    assert [max(c, 0) for c in committed(cluster, group.name, topic, partitions)] == ends
    # The group's answer from every run's report: each offset counted, none
    # left out, nothing counted twice that the runs did not say they had
    # left uncommitted, and each source's sequence as the producer wrote it.
    assert (merged["uniquePackets"], merged["gapOffsets"], merged["exact"],
            merged["sequenceExact"]) == (count, 0, True, True)
    assert merged["rereadPackets"] == counted - count <= said, group.counts
    assert [0 if p["lastOffset"] is None else p["lastOffset"] + 1
            for p in merged["partitions"]] == ends
    truth = producer_truth(writer.out)
    assert truth and sequence_figures(merged["sequence"]) == truth
    # The last run's figures of the whole group, merged live from every
    # run's account, are the producer's too.
    with open(group.reports[-1]) as f:
        last = json.load(f)["group"]
    said = [line for member in group.runs for line in member.err
            if "group's account" in line]
    assert sequence_figures(last) == truth and last["totals"]["pending"] == 0, (
        {k: last.get(k) for k in ("totals", "members", "exact", "problem")}, said)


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
    # Commits at revocations and stops only, so that the victim's one commit
    # is known (test_consumer's killed run holds the commits as it goes).
    group = Group(procs, topic, ["-X", "session.timeout.ms=6000", "--commit-interval", "0"])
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
