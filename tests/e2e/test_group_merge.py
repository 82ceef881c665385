"""The group's answer: runs that each counted part of a topic, their JSON
reports lined up by packet-report merge. What was counted once, what more
than once and what no run counted are known from how the runs were made;
each report's lag is the group's, asked of the cluster at its stop."""

import json
import os
import signal
import subprocess
import time

import jsonschema

from support.brokers import create_topic, end_offsets, produce
from support.processes import ROOT, program, unique
from support.runs import consumer, drained, packets, produce_spread
from support.reports import report as run_report

with open(os.path.join(ROOT, "schema", "merge-report.schema.json")) as f:
    MERGE_SCHEMA = json.load(f)


def merge(*paths):
    """packet-report merge of the reports: its lines and its JSON."""
    r = subprocess.run([program("packet-report"), "merge", *map(str, paths), "--json", "-"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    lines, brace, json_text = r.stdout.partition("\n{")
    data = json.loads(brace.strip() + json_text)
    jsonschema.validate(data, MERGE_SCHEMA)
    return lines.splitlines(), data


def figures(one):
    return (one["packets"], one["uniquePackets"], one["rereadPackets"], one["gapOffsets"])


def sequence(report):
    """Each source's sequence figures, without the ranges they came from."""
    return [{k: v for k, v in s.items() if k != "ranges"} for s in report["sequence"]["sources"]]


def ranges(report):
    return {p["partition"]: [(r["firstOffset"], r["lastOffset"], r["packets"], r["committed"],
                              r["ended"]) for r in p["ranges"]]
            for p in report["partitions"]}


def test_a_run_that_reads_again_from_the_beginning_is_reread_not_new(procs, broker, tmp_path):
    topic, group = create_topic(broker, unique("again"), 2), unique("g")
    produce_spread(broker, topic, packets(1000), 2)
    a, b = tmp_path / "a.json", tmp_path / "b.json"
    assert consumer(procs, broker, topic, group, "-e", "--report-json", str(a)).finish(60) == 0
    assert consumer(procs, broker, topic, group, "-e", "--start", "beginning",
                    "--report-json", str(b)).finish(60) == 0
    first = run_report(a)
    assert ranges(first) == {0: [(0, 499, 500, True, "held")], 1: [(0, 499, 500, True, "held")]}
    assert [(p["held"], p["groupCommitted"], p["lag"]) for p in first["partitions"]] == [
        (True, 500, 0)] * 2

    lines, merged = merge(a, b)
    assert figures(merged) == (2000, 1000, 1000, 0)
    assert [figures(p) + (p["lag"],) for p in merged["partitions"]] == [(1000, 500, 500, 0, 0)] * 2
    assert merged["exact"] is True
    assert lines == [f"Merged 2 reports of topic {topic}",
                     "Partition 0: 1000 packets, 500 unique, 500 reread, 0 gap offsets, lag 0",
                     "Partition 1: 1000 packets, 500 unique, 500 reread, 0 gap offsets, lag 0",
                     "Total: 2000 packets, 1000 unique, 1000 reread, 0 gap offsets"]


def test_a_run_that_starts_at_the_end_after_an_early_stop_leaves_a_gap(procs, broker, tmp_path):
    topic, group = create_topic(broker, unique("gap"), 1), unique("g")
    produce(broker, topic, packets(1000))
    a, b = tmp_path / "a.json", tmp_path / "b.json"
    assert consumer(procs, broker, topic, group, "-c", "300", "--report-json", str(a)).finish(60) == 0
    # The group's lag at that stop: what no member had committed.
    [part] = run_report(a)["partitions"]
    assert (part["committed"], part["groupCommitted"], part["endOffset"], part["lag"]) == (
        300, 300, 1000, 700)
    later = consumer(procs, broker, topic, group, "-c", "200", "--start", "end",
                     "--report-json", str(b))
    later.wait_for("Got assigned: ", timeout=60)
    drained(later)
    produce(broker, topic, packets(200, start_ssc=1000))
    assert later.finish(60) == 0
    assert ranges(run_report(b)) == {0: [(1000, 1199, 200, True, "held")]}

    _, merged = merge(a, b)
    assert figures(merged) == (500, 500, 0, 700)
    [p] = merged["partitions"]
    assert (p["firstOffset"], p["lastOffset"], p["lag"]) == (0, 1199, 0)


def test_a_member_frozen_past_its_session_loses_its_partitions_to_one_that_reads_them_again(
        procs, broker, tmp_path):
    # A member that counted everything, uncommitted, is frozen; the group
    # gives its partitions to another, which reads them again from the
    # start and commits. Thawed, the first learns they were lost: its range
    # ends "lost", uncommitted, and its lag is the group's, 0. It says it
    # could not commit what it counted, and ends as a run that failed.
    topic, group = create_topic(broker, unique("frozen"), 2), unique("g")
    produce_spread(broker, topic, packets(2000), 2)
    session = ["-X", "session.timeout.ms=6000", "-X", "heartbeat.interval.ms=500",
               "--check-sequence", "--commit-interval", "0"]
    a, b = tmp_path / "a.json", tmp_path / "b.json"
    frozen = consumer(procs, broker, topic, group, *session, "--report-json", str(a))
    frozen.wait_for("Got assigned: ", timeout=60)
    drained(frozen)
    os.kill(frozen.p.pid, signal.SIGSTOP)
    try:
        other = consumer(procs, broker, topic, group, *session, "-e", "--report-json", str(b))
        assert other.finish(90) == 0, other.describe("exit status")
    finally:
        os.kill(frozen.p.pid, signal.SIGCONT)
    thawed = time.monotonic()
    frozen.wait_for("Got revoked: ", timeout=60, after=thawed - 1)
    frozen.wait_for("Got assigned: ", timeout=60)
    assert frozen.stop() == 1, frozen.describe("exit status")
    lost = ("the group gave the partition to another member before it was committed "
            "(this member's session had ended)")
    assert sorted(line for line in frozen.err if line.startswith("Failed to commit ")) == [
        f"Failed to commit {topic}[{p}:1000]: {lost}" for p in (0, 1)], frozen.err

    first = run_report(a)
    assert (first["committed"], first["exitStatus"]) == (False, 1)
    assert run_report(b)["committed"] is True
    assert ranges(first) == {0: [(0, 999, 1000, False, "lost")], 1: [(0, 999, 1000, False, "lost")]}
    assert [(p["groupCommitted"], p["lag"]) for p in first["partitions"]] == [(1000, 0)] * 2
    assert first["packets"] == 2000 == run_report(b)["packets"]
    _, merged = merge(a, b)
    assert figures(merged) == (4000, 2000, 2000, 0)
    assert end_offsets(broker, topic, 2) == [1000, 1000]
    # The sources' figures are those of one reading of it all, not of two:
    # what either member saw of them alone.
    assert sequence(merged) == sequence(run_report(b)) == sequence(first)
    assert merged["sequence"]["totals"]["packets"] == 2000


def test_reports_that_cannot_be_merged_are_refused(tmp_path):
    a = tmp_path / "a.json"
    a.write_text('{"parameters": {"topic": "t"}}')
    missing = tmp_path / "none.json"
    for argv, says in [
        (["merge", str(a)], f"Cannot read the report {a}: not a packet-consumer report with "
                            "offset ranges: no field \"end\""),
        (["merge", str(missing)], f"Cannot read the report {missing}: cannot open it"),
    ]:
        r = subprocess.run([program("packet-report"), *argv], capture_output=True, text=True,
                           timeout=30)
        assert (r.returncode, r.stderr.strip(), r.stdout) == (1, says, "")
    for argv in (["split", str(a)], ["merge"], []):
        r = subprocess.run([program("packet-report"), *argv], capture_output=True, text=True,
                           timeout=30)
        assert r.returncode == 1 and "USAGE" in r.stderr + r.stdout, (argv, r)
