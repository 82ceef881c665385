"""Runs as a script starts them: a cluster that cannot be reached, a report
path that cannot be written, a chain with faults (--fail-on), standard
output for the JSON report alone (-q): each ends with the exit status and
the lines a script relies on."""

import json
import os
import subprocess
import sys
import time

import jsonschema
import pytest

from support.brokers import committed, create_topic, produce, suite_port
from support.processes import program, unique
from support.reports import SCHEMA, report
from support.runs import packets
import s22

# A port of the suite's range that nothing listens on.
DEAD_PORT = suite_port(97)
CONNECT_TIMEOUT = 3
# What a run may take past the connect timeout: asking the cluster once
# more (2 s), the report, leaving the group.
SHUTDOWN_BOUND = 4


def consumer(*args, ip="127.0.0.1", port=DEAD_PORT):
    return [program("packet-consumer"), "--ip", ip, "--port", str(port), *args]


def run(argv, timeout=60):
    started = time.monotonic()
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    return r, time.monotonic() - started


@pytest.mark.parametrize("stop", [["-e"], ["-c", "10"], ["--duration", "5"]],
                         ids=["exit-at-end", "count", "duration"])
@pytest.mark.parametrize("where", ["dead-port", "unresolvable-host"])
def test_a_cluster_that_cannot_be_reached_fails_the_run(tmp_path, stop, where):
    ip = "no-such-host.invalid" if where == "unresolvable-host" else "127.0.0.1"
    path = tmp_path / "r.json"
    r, took = run(consumer(*stop, "--connect-timeout", str(CONNECT_TIMEOUT),
                           "--report-json", str(path), ip=ip))
    assert r.returncode == 1, r.stderr
    assert took < CONNECT_TIMEOUT + SHUTDOWN_BOUND, took
    stopped = [line for line in r.stderr.splitlines() if line.startswith("Stopped: ")]
    assert len(stopped) == 1 and stopped[0].startswith("Stopped: no broker reachable ("), stopped
    assert 'of topic "S22_TOPIC_PROCESSED" to group "AvroTestGroup"' in stopped[0]
    assert r.stdout.splitlines()[-3:][1] == "Tot Packets : 0"
    data = report(path)
    assert (data["stop"]["by"], data["exitStatus"], data["packets"]) == ("no-broker", 1, 0)


def test_a_member_that_gets_no_partition_fails_its_run_the_other_reads_on(procs, broker):
    host, port = broker.split(":")
    topic = create_topic(broker, unique("one-partition"))
    produce(broker, topic, packets(20))
    group = unique("g")
    # The sticky assignor leaves the one partition with the member that has
    # it: the second member is given nothing.
    sticky = ["-X", "partition.assignment.strategy=cooperative-sticky"]
    first = procs(consumer("--topic", topic, "--groupID", group, *sticky, ip=host, port=port))
    first.wait_for("Got assigned: ")
    r, took = run(consumer("--topic", topic, "--groupID", group, "-e", "--connect-timeout",
                           str(CONNECT_TIMEOUT), *sticky, ip=host, port=port))
    assert r.returncode == 1
    assert f'Stopped: no partition assigned of topic "{topic}" to group "{group}" within ' \
           f'{CONNECT_TIMEOUT} s' in r.stderr.splitlines()
    assert first.stop() == 0


def test_without_a_stop_condition_the_run_waits_for_a_person(procs):
    p = procs(consumer("--connect-timeout", "1"))
    p.wait_for("running...")
    time.sleep(3)
    assert p.p.poll() is None, p.describe("ended by itself")
    assert p.stop() == 0
    assert not any(line.startswith("Stopped: ") for line in p.err)


@pytest.mark.parametrize("where, words", [
    ("missing-folder/r.json", "cannot create a file beside it: No such file or directory"),
    (".", "it is a directory"),
], ids=["missing-folder", "directory"])
def test_a_report_path_that_cannot_be_written_fails_at_start_up(broker, tmp_path, where, words):
    host, port = broker.split(":")
    topic = create_topic(broker, unique("path"))
    produce(broker, topic, packets(10))
    group = unique("g")
    path = str(tmp_path / where)
    r, took = run(consumer("--topic", topic, "--groupID", group, "-e", "--report-json", path,
                           ip=host, port=port))
    assert r.returncode == 1
    assert r.stderr.splitlines() == [f"Cannot write the JSON report {path}: {words}"]
    assert r.stdout == "" and took < 2
    assert committed(broker, group, topic) == [-1001]


def produce_stream(broker, topic, *faults):
    r = subprocess.run([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                        "--bootstrap", broker, "--topic", topic, "--partitions", "2",
                        "--size", "small", *faults], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr


# Each run's exit status and its line on standard error: 2 and "Failed on:"
# when the chain had what --fail-on names, 0 on a clean one.
@pytest.mark.parametrize("stream, fail_on, status, line", [
    ("junk", "undecodable", 2, "Failed on: 300 undecodable"),
    ("drops", "missing", 2, "Failed on: {missing} missing"),
    ("clean", "undecodable,missing", 0, None),
    ("drops", "undecodable,errors", 0, None),
], ids=["junk-undecodable", "drops-missing", "clean", "drops-not-asked"])
def test_fail_on_gives_exit_status_2_for_what_the_chain_did(broker, tmp_path, stream, fail_on,
                                                           status, line):
    host, port = broker.split(":")
    topic = unique(f"fail-{stream}")
    if stream == "junk":
        create_topic(broker, topic)
        produce(broker, topic, [b"\xff\xff\xff\xff not a packet"] * 300)
    else:
        produce_stream(broker, topic, "--count", "5000", "--telescopes", "2",
                       *(["--drop", "0.01"] if stream == "drops" else []))
    path = tmp_path / "r.json"
    r, _ = run(consumer("--topic", topic, "--groupID", unique("g"), "-e", "--check-sequence",
                        "--fail-on", fail_on, "--report-json", str(path), ip=host, port=port))
    data = report(path)
    assert r.returncode == status == data["exitStatus"], r.stderr
    failed = [x for x in r.stderr.splitlines() if x.startswith("Failed on: ")]
    missing = data["sequence"]["totals"]["missing"]
    line = line and line.format(missing=missing)
    assert failed == ([line] if line else [])
    assert data["failOn"]["asked"] == fail_on.split(",")
    assert data["failOn"]["seen"] == ([{"what": fail_on, "count": int(line.split()[2])}]
                                      if line else [])
    if stream == "drops":
        assert missing > 0


def test_quiet_leaves_standard_output_to_the_json_report(broker):
    host, port = broker.split(":")
    topic = create_topic(broker, unique("quiet"))
    produce(broker, topic, packets(50))
    r, _ = run(consumer("--topic", topic, "--groupID", unique("g"), "-e", "-q",
                        "--report-json", "-", ip=host, port=port))
    assert r.returncode == 0, r.stderr
    data = json.loads(r.stdout)
    jsonschema.validate(data, SCHEMA)
    assert (data["packets"], data["stop"]["by"]) == (50, "end-of-topic")
    r, _ = run(consumer("--topic", topic, "--groupID", unique("g"), "-c", "1", "-q",
                        ip=host, port=port))
    assert (r.returncode, r.stdout) == (0, "")


# A healthy run that stops by itself: its line, and when.
@pytest.mark.parametrize("args, line, within", [
    (["--duration", "3"], "Stopped: 3 s", (3, 3.5)),
    (["-c", "1"], "Stopped: 1 packet", (0, 30)),
], ids=["duration-on-time", "count-of-one"])
def test_a_run_that_stops_by_itself_says_so_on_time(broker, args, line, within):
    host, port = broker.split(":")
    topic = create_topic(broker, unique("stops"))
    produce(broker, topic, packets(10))
    r, took = run(consumer("--topic", topic, "--groupID", unique("g"), *args,
                           ip=host, port=port))
    assert r.returncode == 0, r.stderr
    assert line in r.stdout.splitlines()
    assert within[0] <= took < within[1], took
