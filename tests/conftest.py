"""Shared pieces of the pytest suites: where the built programs are, a local
Kafka broker of the suite's own, and a way to drive a program as a user
does (a subprocess whose output lines are awaited, never slept on)."""

import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
import uuid

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
sys.path.insert(0, os.path.join(ROOT, "tools"))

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


def program(name):
    for path in (os.path.join(BUILD, name), os.path.join(BUILD, "tests", name)):
        if os.path.exists(path):
            return path
    pytest.fail(f"{name} is not built: run scripts/test (or cmake --build build)")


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


class Proc:
    """A running program with its standard output and error read line by
    line in the background."""

    def __init__(self, argv, **kwargs):
        self.argv = argv
        self.spawned = time.monotonic()
        self.interrupted = self.exited = None
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True,
                                  stdin=subprocess.DEVNULL, **kwargs)
        self.out, self.err = [], []
        self.out_times = []  # when each standard-output line arrived
        self._lines = queue.Queue()
        self._readers = [threading.Thread(target=self._read, args=(s, l, tag), daemon=True)
                         for s, l, tag in ((self.p.stdout, self.out, "out"),
                                           (self.p.stderr, self.err, "err"))]
        for r in self._readers:
            r.start()

    def _read(self, stream, lines, tag):
        for line in stream:
            line = line.rstrip("\n")
            if tag == "out":
                self.out_times.append(time.monotonic())
            lines.append(line)
            if tag == "out":
                self._lines.put((line, self.out_times[-1]))
        if tag == "out":
            self._lines.put(None)

    def wait_for(self, predicate, timeout=30, after=None):
        """The next standard-output line (after those already waited for)
        that satisfies predicate (a string means: the line starts with it)
        and, if `after` is given, arrived after that time.monotonic()."""
        if isinstance(predicate, str):
            prefix = predicate
            predicate = lambda line: line.startswith(prefix)  # noqa: E731
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                line = self._lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                if left <= 0:
                    raise AssertionError(self.describe(f"timed out after {timeout}s"))
                continue
            if line is None:
                self._lines.put(None)
                raise AssertionError(self.describe("output ended"))
            line, arrived = line
            if predicate(line) and (after is None or arrived > after):
                return line

    def next_lines(self, n, timeout=30):
        """The next n standard-output lines, whatever they say."""
        return [self.wait_for(lambda _line: True, timeout) for _ in range(n)]

    def interrupt(self):
        self.interrupted = time.monotonic()
        self.p.send_signal(signal.SIGINT)

    def time_of(self, line):
        """When the first standard-output line equal to `line` arrived."""
        return self.out_times[self.out.index(line)]

    def finish(self, timeout=30):
        """Waits for the exit; the exit status (negative: killed by a signal)."""
        try:
            code = self.p.wait(timeout=timeout)
            self.exited = time.monotonic()
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            raise AssertionError(self.describe(f"did not exit within {timeout}s"))
        for r in self._readers:
            r.join(timeout=5)
        return code

    def stop(self, timeout=30):
        """Ctrl-C, then the exit status."""
        self.interrupt()
        return self.finish(timeout)

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()

    def describe(self, what):
        return (f"{' '.join(self.argv)}: {what}\n--- stdout (last 40) ---\n"
                + "\n".join(self.out[-40:]) + "\n--- stderr (last 20) ---\n"
                + "\n".join(self.err[-20:]))


@pytest.fixture
def procs():
    """Starts programs with Proc(...) and kills whatever is left at the end."""
    started = []

    def start(argv, **kwargs):
        proc = Proc(argv, **kwargs)
        started.append(proc)
        return proc

    yield start
    for proc in started:
        proc.kill()


REPORT = re.compile(r"Elapsed time in seconds: (\S+) s$")


def report_lines(proc):
    """The report's elapsed time, count and rate, checked: the report is the
    last thing on standard output (but for the line of a later Ctrl-C), and
    its elapsed time lies between what the test itself saw of the run."""
    i = next(i for i, line in enumerate(proc.out) if line.startswith("Elapsed time"))
    assert "Terminated by CTRL-C " in proc.out[:i]
    assert all(line == "Terminated by CTRL-C " for line in proc.out[i + 3:]), \
        proc.describe("lines after the report")
    elapsed = float(REPORT.match(proc.out[i]).group(1))
    assert proc.out[i + 1].startswith("Tot Packets : ")
    assert proc.out[i + 2].startswith("Packets to second : ")
    if "running..." in proc.out:
        # From the end of start-up to the report: no more than from
        # "running..." to the report line, and no less than from "running..."
        # to Ctrl-C.
        slack = 0.05
        running = proc.time_of("running...")
        assert elapsed <= proc.out_times[i] - running + slack, (elapsed, proc.out_times[i] - running)
        if proc.interrupted is not None:
            assert proc.interrupted - running - slack <= elapsed
    return (elapsed, int(proc.out[i + 1].split(" : ")[1]),
            float(proc.out[i + 2].split(" : ")[1]))


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:10]}"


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


@pytest.fixture(scope="session")
def broker():
    """host:port of the suite's own broker, started fresh for the session."""
    try:
        yield fresh_brokers(TEST_KAFKA_PORT)
    finally:
        local_kafka("stop", TEST_KAFKA_PORT, check=False)


# Kafka helpers, on the Python client (confluent-kafka).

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


def committed(bootstrap, group, topic, partitions=1):
    """The group's committed offset for each partition; -1001 for none."""
    from confluent_kafka import Consumer, TopicPartition
    c = Consumer({"bootstrap.servers": bootstrap, "group.id": group})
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


# The producer's account per source (tools/s22-produce), and the figures it
# gives, in the order the program's sequence lines and reports give them.
PRODUCER_TRUTH = re.compile(
    r"s22-produce: source TelescopeID (\d+)(?: SubType (\d+))?: sent (\d+), "
    r"dropped \d+, missing (\d+), duplicated (\d+), reordered (\d+), "
    r"restarts (\d+), SSC (\d+)\.\.(\d+)$")
SEQUENCE_FIELDS = ("packets", "missing", "duplicated", "reordered", "restarts", "firstSsc",
                   "highestSsc")


def producer_truth(lines):
    """What the producer says it delivered, per source, as the program
    would state it: {(telescope, subtype): {field: value}}."""
    truth = {}
    for line in lines:
        m = PRODUCER_TRUTH.match(line)
        if m:
            t, j, *values = m.groups()
            truth[(int(t), int(j) if j is not None else None)] = dict(
                zip(SEQUENCE_FIELDS, map(int, values)))
    return truth


def sequence_figures(sequence):
    """A report's (or a merge's) sequence section per source, keyed as
    producer_truth keys it."""
    return {(s["telescopeId"], s.get("subType")): {k: s[k] for k in SEQUENCE_FIELDS}
            for s in sequence["sources"]}

