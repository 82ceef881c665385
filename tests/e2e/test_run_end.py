"""Runs that stop by themselves (-e, -c, --duration), where a run starts
(--start), and the JSON report a script reads (--report-json), against the
suite's broker. Every report read is validated against its schema."""

import json
import os
import re
import signal
import subprocess
import time

import jsonschema
import pytest

from support.brokers import committed, create_topic, end_offsets, produce, suite_port
from support.processes import program, unique
from support.runs import consumer, drained, packets, produce_spread, report_lines, started
from support.reports import SCHEMA, report


def report_of(proc):
    """The three report lines' values, from a run that stopped by itself."""
    i = next(i for i, line in enumerate(proc.out) if line.startswith("Elapsed time"))
    return (float(proc.out[i].split(": ")[1].split()[0]), int(proc.out[i + 1].split(" : ")[1]),
            proc.out[i + 2].split(" : ")[1], i)


@pytest.mark.parametrize("partitions", [1, 3])
def test_exit_at_end_counts_exactly_what_the_topic_holds(procs, broker, tmp_path, partitions):
    topic = create_topic(broker, unique("end"), partitions)
    group = unique("g")
    produce_spread(broker, topic, packets(3000), partitions)
    path = str(tmp_path / "run.json")
    p = consumer(procs, broker, topic, group, "-e", "--report-json", path)
    assert p.finish(60) == 0, p.describe("exit status")
    _, count, _, i = report_of(p)
    assert count == 3000
    assert p.out[i - 1] == "Stopped: end of topic"
    assert p.out.count("EOF") >= partitions
    data = report(path)
    ends = end_offsets(broker, topic, partitions)
    assert committed(broker, group, topic, partitions) == ends
    assert data["packets"] == 3000 == sum(q["packets"] for q in data["partitions"])
    assert [q["committed"] for q in data["partitions"]] == ends
    assert all(q["lag"] == q["endOffset"] - q["committed"] == 0 for q in data["partitions"])
    assert data["stop"] == {"by": "end-of-topic", "text": "end of topic"}
    assert data["committed"] is True and data["exitStatus"] == 0
    assert str(data["elapsedSeconds"]) in p.out[i] or data["elapsedSeconds"] == float(
        p.out[i].split(": ")[1].split()[0])


def test_an_empty_topic_ends_at_once_and_a_missing_one_fails(procs, broker):
    empty = create_topic(broker, unique("empty"), 2)
    p = consumer(procs, broker, empty, unique("g"), "-e")
    assert p.finish(30) == 0
    assert report_of(p)[1] == 0
    missing = consumer(procs, broker, unique("missing"), unique("g"), "-e")
    assert missing.finish(60) == 1
    assert len([line for line in missing.err if line.startswith("Stopped: ")]) == 1
    assert any("Unknown topic or partition" in line for line in missing.err), missing.err
    assert report_of(missing)[1] == 0


@pytest.mark.parametrize("n", [700, 4321], ids=["one-batch", "several-batches"])
def test_count_stops_at_exactly_n_and_the_next_run_reads_the_rest(procs, broker, n):
    topic = create_topic(broker, unique("count"), 3)
    group = unique("g")
    produce_spread(broker, topic, packets(9000), 3)
    p = consumer(procs, broker, topic, group, "-c", str(n))
    assert p.finish(60) == 0
    _, count, _, i = report_of(p)
    assert count == n and p.out[i - 1] == f"Stopped: {n} packets"
    assert sum(max(c, 0) for c in committed(broker, group, topic, 3)) == n
    rest = consumer(procs, broker, topic, group, "-e")
    assert rest.finish(60) == 0
    assert report_of(rest)[1] == 9000 - n
    assert committed(broker, group, topic, 3) == end_offsets(broker, topic, 3)


def test_duration_ends_the_run_in_time_and_idle_time_does_not_dilute_the_flow(
        procs, broker, tmp_path):
    topic = create_topic(broker, unique("dur"))
    produce(broker, topic, packets(20000))
    path = str(tmp_path / "run.json")
    p = consumer(procs, broker, topic, unique("g"), "--duration", "4", "--report-json", path)
    assert p.finish(30) == 0
    elapsed, count, rate, i = report_of(p)
    assert p.out[i - 1] == "Stopped: 4 s"
    assert 4 <= elapsed < 4 + 10 + 1
    assert p.exited - p.spawned < 4 + 10 + 5
    data = report(path)
    assert data["packets"] == count == 20000
    # The packets came in a burst: their own rate is far above the run's.
    assert data["flow"]["packetsPerSecond"] > 5 * float(rate)
    assert data["flow"]["payloadBytes"] == sum(len(x) for x in packets(20000))


def test_a_second_member_joining_during_an_exit_at_end_run(procs, broker):
    topic = create_topic(broker, unique("join"), 2)
    group = unique("g")
    produce_spread(broker, topic, packets(200000), 2)
    first = consumer(procs, broker, topic, group, "-e")
    first.wait_for("Got assigned: ", timeout=60)
    second = consumer(procs, broker, topic, group, "-e")
    assert first.finish(120) == 0 and second.finish(120) == 0
    assert report_of(first)[1] + report_of(second)[1] == 200000
    assert committed(broker, group, topic, 2) == end_offsets(broker, topic, 2)


@pytest.mark.parametrize("start", ["stored", "beginning", "end", "time"])
def test_start_positions(procs, broker, start):
    topic = create_topic(broker, unique("start"), 3)
    group = unique("g")
    produce_spread(broker, topic, packets(3000), 3)
    first = consumer(procs, broker, topic, group, "-c", "1200")
    assert first.finish(60) == 0
    before = committed(broker, group, topic, 3)
    time.sleep(0.05)
    marker = int(time.time() * 1000)
    time.sleep(0.05)
    produce_spread(broker, topic, packets(600, start_ssc=3000), 3)
    arg = {"time": f"@{marker}"}.get(start, start)
    again = consumer(procs, broker, topic, group, "--start", arg, "-e")
    assert again.finish(60) == 0
    expected = {"stored": 3600 - 1200, "beginning": 3600, "end": 0, "time": 600}[start]
    assert report_of(again)[1] == expected
    # Commits save where the run stopped; a run that read nothing (from the
    # end) leaves the stored positions as they were.
    assert committed(broker, group, topic, 3) == (
        before if start == "end" else end_offsets(broker, topic, 3))


# The client starts each partition where its log says "Start consuming T [P]
# at offset O". Given no exact offset, librdkafka 2.0.2 waits 100 ms before
# it looks up where a fresh group starts, and 500 ms where it looks up a
# beginning or an end before it knows the partition's leader.
@pytest.mark.parametrize("earlier_run, args, starts_at, read", [
    (False, [], "beginning", 3000),
    (True, [], "committed", 1800),
    (True, ["--start", "beginning"], "beginning", 3000),
    (True, ["--start", "end"], "end", 0),
])
def test_each_partition_starts_at_an_exact_offset(procs, broker, earlier_run, args, starts_at,
                                                  read):
    topic = create_topic(broker, unique("exact"), 3)
    group = unique("g")
    produce_spread(broker, topic, packets(3000), 3)
    if earlier_run:
        assert consumer(procs, broker, topic, group, "-c", "1200").finish(60) == 0
    # Where the earlier run committed nothing, the group starts at the beginning.
    expected = {"beginning": lambda: [0, 0, 0],
                "committed": lambda: [max(o, 0) for o in committed(broker, group, topic, 3)],
                "end": lambda: end_offsets(broker, topic, 3)}[starts_at]()
    p = consumer(procs, broker, topic, group, "-e", "-X", "debug=cgrp,topic", *args)
    assert p.finish(60) == 0, p.describe("exit status")
    assert report_of(p)[1] == read
    starts = {}
    for line in p.err:
        found = re.search(r"Start consuming (\S+) \[(\d+)\] at offset (\S+)", line)
        if found and found[1] == topic:
            starts[int(found[2])] = found[3]
    assert starts == {q: str(o) for q, o in enumerate(expected)}, p.err


def test_report_to_standard_output_comes_last(procs, broker):
    topic = create_topic(broker, unique("stdout"))
    produce(broker, topic, packets(10))
    p = consumer(procs, broker, topic, unique("g"), "-e", "--report-json", "-")
    assert p.finish(60) == 0
    _, count, _, i = report_of(p)
    data = json.loads("\n".join(p.out[i + 3:]))
    jsonschema.validate(data, SCHEMA)
    assert data["packets"] == count == 10


def test_a_killed_run_leaves_an_earlier_report_as_it_was(procs, broker, tmp_path):
    topic = create_topic(broker, unique("kill"))
    path = tmp_path / "run.json"
    path.write_text('{"earlier": true}\n')
    p = started(consumer(procs, broker, topic, unique("g"), "--report-json", str(path)), topic)
    p.p.send_signal(signal.SIGKILL)
    assert p.finish() == -signal.SIGKILL
    assert path.read_text() == '{"earlier": true}\n'
    assert os.listdir(tmp_path) == ["run.json"]


# A service manager's stop (SIGTERM) and a closed terminal (SIGHUP) end the
# run as Ctrl-C does: the line, the final commit, the report, exit status 0.
@pytest.mark.parametrize("number, line, by", [
    (signal.SIGINT, "Terminated by CTRL-C ", "ctrl-c"),
    (signal.SIGTERM, "Terminated by SIGTERM", "sigterm"),
    (signal.SIGHUP, "Terminated by SIGHUP", "sighup"),
], ids=["sigint", "sigterm", "sighup"])
def test_each_stop_signal_ends_the_run_with_its_commit_and_report(procs, broker, tmp_path,
                                                                 number, line, by):
    topic = create_topic(broker, unique("signal"), 2)
    group = unique("g")
    produce_spread(broker, topic, packets(3000), 2)
    path = str(tmp_path / "run.json")
    p = started(consumer(procs, broker, topic, group, "--report-json", path), topic, 2)
    p.wait_for("Primo ricevuto", timeout=60)
    drained(p)
    p.p.send_signal(number)
    assert p.finish(30) == 0
    assert line in p.out
    _, count, _, i = report_of(p)
    assert count == 3000 and i == len(p.out) - 3
    data = report(path)
    assert (data["stop"]["by"], data["committed"], data["packets"]) == (by, True, 3000)
    assert committed(broker, group, topic, 2) == end_offsets(broker, topic, 2) == [1500, 1500]


def test_a_run_under_timeout_ends_with_its_report_and_commit(broker, tmp_path):
    import subprocess
    topic = create_topic(broker, unique("timeout"), 2)
    group = unique("g")
    produce_spread(broker, topic, packets(2000), 2)
    host, port = broker.split(":")
    path = str(tmp_path / "run.json")
    # timeout(1) sends SIGTERM at 8 s; with --preserve-status it exits
    # with the program's own status.
    r = subprocess.run(["timeout", "--preserve-status", "8", program("packet-consumer"),
                        "--ip", host, "--port", port, "--topic", topic, "--groupID", group,
                        "--report-json", path], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    assert "Terminated by SIGTERM" in out and out[-2] == "Tot Packets : 2000"
    assert report(path)["stop"]["by"] == "sigterm"
    assert committed(broker, group, topic, 2) == [1000, 1000]


@pytest.mark.parametrize("args, option", [
    (["-c", "0"], "-c/--count"), (["-c", "abc"], "-c/--count"),
    (["-c", "1e3"], "-c/--count"), (["-c", "-5"], "-c/--count"),
    (["--duration", "-1"], "--duration"), (["--duration", "x"], "--duration"),
    (["--duration", "5m"], "--duration"), (["--duration", "0"], "--duration"),
    (["--duration", "inf"], "--duration"), (["--duration", "nan"], "--duration"),
    (["--duration", "1e300"], "--duration"), (["--duration", "1000000001"], "--duration"),
    (["--connect-timeout", "0"], "--connect-timeout"),
    (["--connect-timeout", "30s"], "--connect-timeout"),
    (["--status-interval", "0"], "--status-interval"),
    (["--status-interval", "1m"], "--status-interval"),
    (["--metrics-config", "web.yml"], "--metrics-config"),  # without --metrics
    (["--commit-interval", "-1"], "--commit-interval"),
    (["--commit-interval", "5s"], "--commit-interval"),
    (["--commit-interval", "nan"], "--commit-interval"),
    (["--metrics", "localhost:9464"], "--metrics"), (["--metrics", "127.0.0.1:9464s"], "--metrics"),
    (["--metrics", "127.0.0.1:0"], "--metrics"), (["--metrics", "9464"], "--metrics"),
    (["--metrics", "127.0.0.256:9464"], "--metrics"), (["--metrics", "::1:9464"], "--metrics"),
    (["--metrics", "[::1]:9464"], "--metrics"),  # the server has no IPv6
    (["--fail-on", "lost"], "--fail-on"), (["--fail-on", ""], "--fail-on"),
    (["--fail-on", "undecodable,"], "--fail-on"),
    (["--fail-on", "missing"], "--fail-on missing"),  # without --check-sequence
    (["--start", "tomorrow"], "--start"), (["--start", "@"], "--start"),
    (["--check-sequence", "--ssc-modulus", "1"], "--ssc-modulus"),
    (["--check-sequence", "--ssc-modulus", "4294967297"], "--ssc-modulus"),
    (["--check-sequence", "--ssc-modulus", "0x4000"], "--ssc-modulus"),
    (["--check-sequence", "--sequence-key", "kind"], "--sequence-key"),
    (["--ssc-modulus", "16384"], "--ssc-modulus"),  # without --check-sequence
    (["--sequence-key", "telescope"], "--sequence-key"),
    (["--check-sequence", "--lateness", "-1"], "--lateness"),
    (["--check-sequence", "--lateness", "5s"], "--lateness"),
    (["--lateness", "5"], "--lateness"),  # without --check-sequence
    (["--check-sequence", "--account", "yes"], "--account"),
    (["--check-sequence", "--account-topic", "a b"], "--account-topic"),
    (["--check-sequence", "--account-topic", "a" * 250], "--account-topic"),
    (["--check-sequence", "--account-topic", ".."], "--account-topic"),
    (["--check-sequence", "--account", "off", "--account-topic", "t"], "--account-topic"),
    (["--account", "off"], "--account"),  # without --check-sequence
    (["--account-topic", "t"], "--account-topic"),
])
def test_bad_values_are_command_line_errors(args, option):
    import subprocess
    r = subprocess.run([program("packet-consumer"), *args], capture_output=True, text=True,
                       timeout=10)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(f"error: {option}: ") and len(r.stderr.splitlines()) == 1


# The other side of each range: values the command line takes (the run then
# stops at the port, which is checked after the command line).
@pytest.mark.parametrize("args", [
    ["-c", "1"], ["-c", "999999999999999999"], ["--duration", "0.001"],
    ["--duration", "1000000000"], ["--duration", "2.5"], ["--connect-timeout", "0.5"],
    ["--status-interval", "0.1"], ["--metrics", f"127.0.0.1:{suite_port(87)}"],
    ["--commit-interval", "0"], ["--commit-interval", "0.1"],
    ["--check-sequence", "--ssc-modulus", "2"],
    ["--check-sequence", "--ssc-modulus", "4294967296"],
    ["--check-sequence", "--lateness", "0"], ["--check-sequence", "--lateness", "0.5"],
    ["--check-sequence", "--account", "off"],
    ["--check-sequence", "--account-topic", "a" * 249],
    ["--check-sequence", "--fail-on", "undecodable,missing,duplicated,restarts,reordered,errors"],
    ["--fail-on", "errors"], ["-q"],
])
def test_values_at_the_edges_of_each_range_are_taken(args):
    import subprocess
    r = subprocess.run([program("packet-consumer"), *args, "--port", "65536"],
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 1
    assert r.stderr == 'Invalid Kafka port "65536": expected a whole number from 1 to 65535\n'


# --- the report against the truth, for every way a run ends ----------------

JUNK = {97 * i for i in range(1, 11)}        # offsets of messages that are no packet
TRAILING = {131 * i for i in range(1, 6)}    # offsets of packets with 7 bytes after them


def fixture_topic(broker):
    """One partition of 1,000 messages, the junk and trailing ones at known
    offsets."""
    topic = create_topic(broker, unique("truth"))
    good = iter(packets(1000))
    payloads = [b"\xff\xff\xff\xff junk" if o in JUNK else
                next(good) + b"\x00" * 7 if o in TRAILING else next(good)
                for o in range(1000)]
    produce(broker, topic, payloads)
    return topic, payloads


def ended_by(how, procs, broker, topic, group, path):
    """A run of the group, ended `how`; its exit status."""
    if how == "stdout-fails":
        import subprocess
        host, port = broker.split(":")
        p = subprocess.Popen([program("packet-consumer"), "--ip", host, "--port", port,
                              "--topic", topic, "--groupID", group, "--report-json", path],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        while "Primo ricevuto" not in p.stdout.readline():
            pass
        p.stdout.close()  # the reader goes away; the program's next line fails
        p.wait(timeout=60)
        return p.returncode
    args = {"ctrl-c": [], "exit-at-end": ["-e"], "count": ["-c", "700"],
            "duration": ["--duration", "4"]}[how]
    p = consumer(procs, broker, topic, group, "--report-json", path, *args)
    if how == "ctrl-c":
        drained(p)
        return p.stop()
    return p.finish(60)


@pytest.mark.parametrize("how, status, by", [
    ("ctrl-c", 0, "ctrl-c"), ("exit-at-end", 0, "end-of-topic"), ("count", 0, "count"),
    ("duration", 0, "duration"), ("stdout-fails", 1, "output"),
])
def test_the_report_is_the_truth_however_the_run_ends(procs, broker, tmp_path, how, status, by):
    topic, payloads = fixture_topic(broker)
    group = unique("g")
    path = str(tmp_path / "run.json")
    assert ended_by(how, procs, broker, topic, group, path) == status
    data = report(path)
    [part] = data["partitions"]
    n = part["lastOffset"] + 1
    assert 0 < n <= 1000 and (n == 700 if how == "count" else how == "stdout-fails" or n == 1000)
    assert (data["stop"]["by"], data["committed"], data["exitStatus"]) == (by, True, status)
    assert (part["firstOffset"], part["packets"], part["committed"], part["endOffset"],
            part["lag"]) == (0, n, n, 1000, 1000 - n)
    assert data["packets"] == n
    assert data["undecodable"] == len({o for o in JUNK if o < n})
    assert data["trailingBytes"] == {"packets": len({o for o in TRAILING if o < n}),
                                     "bytes": 7 * len({o for o in TRAILING if o < n})}
    assert data["errors"]["count"] == 0
    flow = data["flow"]
    assert flow["payloadBytes"] == sum(len(x) for x in payloads[:n])
    # Packets that all came in one batch have no rate of their own.
    if flow["packetsPerSecond"] is None:
        assert flow["megabytesPerSecond"] is None and flow["firstPacket"] == flow["lastPacket"]
    else:
        assert flow["megabytesPerSecond"] == pytest.approx(
            flow["packetsPerSecond"] * flow["payloadBytes"] / n / 1e6, rel=1e-3)
    # The commit happened: the next run of the group reads exactly the rest.
    assert committed(broker, group, topic) == [n]
    rest = consumer(procs, broker, topic, group, "-e")
    assert rest.finish(60) == 0
    assert report_of(rest)[1] == 1000 - n


def test_a_lasting_error_after_packets_were_read_fails_the_run(procs, broker, tmp_path):
    # The topic is deleted under a run that stops at the end: the client's
    # lasting error ends it, with what it had counted in its report.
    from confluent_kafka.admin import AdminClient
    topic = create_topic(broker, unique("gone"))
    produce(broker, topic, packets(200000))
    path = str(tmp_path / "run.json")
    p = consumer(procs, broker, topic, unique("g"), "-e", "--report-json", path)
    p.wait_for("Tot Packets : 5000", timeout=60)
    admin = AdminClient({"bootstrap.servers": broker})
    admin.delete_topics([topic])[topic].result(30)
    assert p.finish(90) == 1
    stopped = [line for line in p.err if line.startswith("Stopped: ")]
    assert len(stopped) == 1 and "Unknown topic or partition" in stopped[0], p.err
    data = report(path)
    _, count, _, _ = report_of(p)
    assert (data["stop"]["by"], data["exitStatus"]) == ("error", 1)
    assert data["packets"] == count >= 5000
    assert data["stop"]["text"] == stopped[0][len("Stopped: "):]


def test_a_report_path_that_goes_bad_during_the_run_fails_it_and_keeps_the_earlier_report(
        procs, broker, tmp_path):
    # The earlier report at the path is made immutable while the run goes
    # on (chattr +i, which root cannot write past either): the new report
    # cannot take its place. The run says so, ends with status 1, and the
    # earlier report stays whole, with nothing left beside it.
    topic = create_topic(broker, unique("bad-path"))
    produce(broker, topic, packets(100))
    path = tmp_path / "run.json"
    path.write_text('{"earlier": true}\n')
    p = started(consumer(procs, broker, topic, unique("g"), "--report-json", str(path)), topic)
    p.wait_for("Primo ricevuto")
    if subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0:
        pytest.skip("chattr +i is not allowed here")
    try:
        drained(p)
        assert p.stop() == 1, p.describe("exit status")
    finally:
        subprocess.run(["chattr", "-i", str(path)], check=True)
    assert any(line.startswith(f"Cannot write the JSON report {path}: ") for line in p.err), p.err
    assert path.read_text() == '{"earlier": true}\n'
    assert sorted(os.listdir(tmp_path)) == ["run.json"]
    assert report_lines(p)[1] == 100

