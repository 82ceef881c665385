"""packet-consumer's runs as the end-to-end tests start and read them: the
packets they are given, the run started against a broker, and its report
lines."""

import os
import random
import re
import subprocess
import sys

import s22
from support.brokers import produce
from support.processes import program
from support.reports import producer_truth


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


def produce_spread(bootstrap, topic, payloads, partitions):
    """The payloads dealt out over the partitions in turn."""
    for partition in range(partitions):
        produce(bootstrap, topic, payloads[partition::partitions], partition)


def drained(proc, after=None):
    """Waits until the consumer has taken everything there is: a wait of a
    whole second for messages brought nothing."""
    proc.wait_for("NO MESSAGE", timeout=60, after=after)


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


def produce_stamped(broker, topic, sscs, stamp_ms, partitions=2):
    """One source (telescope 1, kind 0), its counter values `sscs`, dealt out
    over the partitions, each message stamped stamp_ms(i)."""
    from confluent_kafka import Producer
    producer = Producer({"bootstrap.servers": broker, "linger.ms": 5})
    for i, ssc in enumerate(sscs):
        producer.produce(topic, s22.encode(s22.packet(telescope_id=1, sub_type=0, ssc=ssc)),
                         partition=i % partitions, timestamp=stamp_ms(i))
        producer.poll(0)
    assert producer.flush(30) == 0


def producing(broker, topic, *options):
    """s22-produce writing a live stream in the background."""
    return subprocess.Popen([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                             "--bootstrap", broker, "--topic", topic, "--size", "small",
                             *options], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def truth_of(producer):
    """What the producer says it delivered, once it has ended (checked)."""
    out, err = producer.communicate(timeout=120)
    assert producer.returncode == 0, err
    truth = producer_truth(out.splitlines())
    assert truth, out
    return truth
