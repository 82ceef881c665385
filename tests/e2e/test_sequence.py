"""--check-sequence against the suite's broker: streams written by
s22-produce with faults injected, in one partition and spread over several
in every layout, each source's figures compared exactly with what the
producer says it delivered."""

import json
import os
import re
import subprocess
import sys
import time

import jsonschema
import pytest

from support.processes import ROOT, program, unique
from support.reports import SEQUENCE_FIELDS, producer_truth, sequence_figures
from support.runs import drained, report_lines
import s22

with open(os.path.join(ROOT, "schema", "run-report.schema.json")) as f:
    SCHEMA = json.load(f)

LINE = re.compile(r"Sequence TelescopeID (\d+)(?: SubType (\d+))?: (\d+) packets, (\d+) missing, "
                  r"(\d+) duplicated, (\d+) reordered, (\d+) restarts, SSC (\d+)\.\.(\d+)$")
FIELDS = SEQUENCE_FIELDS


def produce(broker, topic, partitions, *faults):
    """Writes the stream; the producer's truth per source, as the program
    would state it: {(telescope, subtype): {field: value}}."""
    r = subprocess.run([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                        "--bootstrap", broker, "--topic", topic, "--partitions",
                        str(partitions), "--size", "small", *faults],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    truth = producer_truth(r.stdout.splitlines())
    assert truth, r.stdout
    return truth


def check(broker, topic, tmp_path, *options, cpus=None):
    """A run with -e and the check (on the CPUs listed, if any: on one, the
    program decodes on one thread): its per-source lines (checked against
    its JSON report) and its totals line."""
    host, port = broker.split(":")
    path = tmp_path / "run.json"
    pinned = ["taskset", "-c", cpus] if cpus else []
    r = subprocess.run([*pinned, program("packet-consumer"), "--ip", host, "--port", port,
                        "--topic", topic, "--groupID", unique("g"), "-e", "--check-sequence",
                        "--report-json", str(path), *options],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    # The sequence lines come after the stop, right before the three report
    # lines, which stay last.
    at = out.index("Stopped: end of topic")
    assert out[-3].startswith("Elapsed time in seconds: ")
    lines, totals = out[at + 1:-4], out[-4]
    assert totals.startswith("Sequence totals: ")
    figures = {}
    for line in lines:
        m = LINE.match(line)
        assert m, line
        t, j, *values = m.groups()
        figures[(int(t), int(j) if j is not None else None)] = dict(zip(FIELDS, map(int, values)))
    assert list(figures) == sorted(figures, key=lambda k: (k[0], k[1] or 0))
    with open(path) as f:
        report = json.load(f)
    jsonschema.validate(report, SCHEMA)
    assert sequence_figures(report["sequence"]) == figures
    assert all(s["checked"] for s in report["sequence"]["sources"])
    assert report["sequence"]["untracked"] == 0
    return figures, totals


M14 = ["--ssc-modulus", "16384"]

with open(os.path.join(ROOT, "schema", "merge-report.schema.json")) as f:
    MERGE_SCHEMA = json.load(f)


def merged_check(broker, topic, tmp_path, packets, *options):
    """Two runs of one group, merged: the first stops after half the
    packets, the second reads everything again from the beginning. The
    merge's per-source figures, and its packets, unique and reread."""
    host, port = broker.split(":")
    group, half = unique("g"), packets // 2
    paths = [tmp_path / "first.json", tmp_path / "again.json"]
    for stop, path in ((["-c", str(half)], paths[0]),
                       (["-e", "--start", "beginning"], paths[1])):
        r = subprocess.run([program("packet-consumer"), "--ip", host, "--port", port,
                            "--topic", topic, "--groupID", group, *stop, "--check-sequence",
                            "--report-json", str(path), *options],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
    r = subprocess.run([program("packet-report"), "merge", *map(str, paths), "--json", "-"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    merged = json.loads("{" + r.stdout.partition("\n{")[2])
    jsonschema.validate(merged, MERGE_SCHEMA)
    assert merged["exact"] and merged["sequenceExact"]
    assert (merged["packets"], merged["uniquePackets"], merged["rereadPackets"]) == (
        packets + half, packets, half)
    return sequence_figures(merged["sequence"])


# Each stream: the producer's options and the topic's partitions; the check
# reads it with the same modulus.
@pytest.mark.parametrize("partitions, faults", [
    (1, ["--count", "8000", "--telescopes", "2", "--subtypes", "2"]),
    (1, ["--count", "20000", "--telescopes", "2", "--drop", "0.02"]),
    (1, ["--count", "20000", "--telescopes", "2", "--duplicate", "0.02"]),
    (1, ["--count", "20000", "--telescopes", "2", "--reorder", "0.02"]),
    (1, ["--count", "20000", "--telescopes", "2", "--drop", "0.01", "--duplicate", "0.01",
         "--reorder", "0.01", "--seed", "7"]),
    (1, ["--count", "30000", "--telescopes", "2", "--restart-every", "6000", "--drop", "0.01",
         *M14]),
    (1, ["--count", "4000", "--telescopes", "2", "--ssc-start", "4294966296", "--drop", "0.01"]),
    (1, ["--count", "8000", "--telescopes", "2", "--ssc-start", "15000", "--drop", "0.01",
         *M14]),
], ids=["clean", "drops", "duplicates", "reordering", "all-three", "restarts-14-bit",
        "wraps-at-2-32", "wraps-at-16384"])
def test_each_source_is_what_the_producer_wrote(broker, tmp_path, partitions, faults):
    topic = unique("seq")
    truth = produce(broker, topic, partitions, *faults)
    figures, totals = check(broker, topic, tmp_path, *(M14 if "--ssc-modulus" in faults else []))
    assert figures == truth
    packets = sum(t["packets"] for t in truth.values())
    missing = sum(t["missing"] for t in truth.values())
    assert totals.startswith(f"Sequence totals: {len(truth)} sources, {packets} packets, "
                             f"{missing} missing, ")
    if "--drop" in faults:
        assert missing > 0


FAULTS = ["--drop", "0.003", "--duplicate", "0.002", "--reorder", "0.002"]
CHUNKS = ["--partitioning", "sticky", "--chunk", "5000"]
ROUND_ROBIN = ["--partitioning", "round-robin"]


# Sources spread over 3 partitions in every layout, read from a backlog, on
# one decoding thread and on as many as the machine gives, and by two runs
# whose reports are merged: every figure is the producer's truth. With a 14-bit counter in chunks of 5,000 over 3
# partitions, a partition's next chunk lies 10,001 values on, more than half
# the modulus.
@pytest.mark.parametrize("faults", [
    ["--count", "60000", *CHUNKS, *FAULTS],
    ["--count", "30000", *ROUND_ROBIN, *FAULTS],
    ["--count", "60000", *CHUNKS, *FAULTS, *M14],
    ["--count", "30000", *ROUND_ROBIN, *FAULTS, *M14],
    ["--count", "60000", "--telescopes", "2", "--subtypes", "3", *FAULTS],
    ["--count", "30000", "--telescopes", "3", "--partitioning", "by-source", *FAULTS],
    ["--count", "60000", *CHUNKS, "--restart-every", "7000", *FAULTS],
    ["--count", "60000", *CHUNKS, "--restart-every", "7000", *FAULTS, *M14],
    ["--count", "40000", *ROUND_ROBIN, "--restart-every", "7000", *FAULTS, *M14],
], ids=["chunks", "round-robin", "chunks-14-bit", "round-robin-14-bit",
        "2x3-sources-client-partitioner", "by-source", "restarts-in-chunks",
        "restarts-in-chunks-14-bit", "restarts-round-robin-14-bit"])
def test_a_source_spread_over_partitions_is_what_the_producer_wrote(broker, tmp_path, faults):
    topic = unique("seq-spread")
    truth = produce(broker, topic, 3, *faults)
    modulus = M14 if "--ssc-modulus" in faults else []
    for cpus in ("0", None):
        figures, totals = check(broker, topic, tmp_path, *modulus, cpus=cpus)
        assert figures == truth, f"on CPUs {cpus or 'all'}"
    # Read in two runs, the second reading the first's half again: merged,
    # each packet counts once, and the figures are the truth again.
    sent = sum(t["packets"] for t in truth.values())
    assert merged_check(broker, topic, tmp_path, sent, *modulus) == truth
    if "--restart-every" in faults:
        assert all(t["restarts"] > 0 for t in truth.values())
    assert sum(t["missing"] for t in truth.values()) > 0
    assert sum(t["reordered"] for t in truth.values()) > 0


@pytest.mark.parametrize("members", [1, 2])
def test_a_stream_read_while_it_is_written_is_what_the_producer_wrote(
        broker, procs, tmp_path, members):
    # Read by one member, or by two side by side whose reports are merged.
    topic, group = unique("seq-live"), unique("g")
    subprocess.run([sys.executable, os.path.join(s22.ROOT, "tools", "s22-produce"),
                    "--bootstrap", broker, "--topic", topic, "--partitions", "3",
                    "--create-only"], check=True, timeout=60)
    host, port = broker.split(":")
    paths = [tmp_path / f"live-{n}.json" for n in range(members)]
    consumers = []
    for path in paths:
        consumers.append(procs([program("packet-consumer"), "--ip", host, "--port", port,
                                "--topic", topic, "--groupID", group, "--check-sequence",
                                "--report-json", str(path)]))
        consumers[-1].wait_for("Got assigned: ", timeout=60)
    if members == 2:
        # The first gives some of its partitions to the second.
        consumers[0].wait_for("Got revoked: ", timeout=60)
        consumers[0].wait_for("Got assigned: ", timeout=60)
    truth = produce(broker, topic, 3, "--count", "40000", "--rate", "20000", "--telescopes",
                    "2", *CHUNKS[:2], "--chunk", "700", *FAULTS)
    sent = sum(t["packets"] for t in truth.values())
    for consumer in consumers:
        drained(consumer, after=time.monotonic())
    for consumer in consumers:
        assert consumer.stop() == 0
    if members == 1:
        with open(paths[0]) as f:
            report = json.load(f)
        assert sequence_figures(report["sequence"]) == truth
        return
    counts = [report_lines(consumer)[1] for consumer in consumers]
    assert sum(counts) == sent and all(counts), counts
    r = subprocess.run([program("packet-report"), "merge", *map(str, paths), "--json", "-"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    merged = json.loads("{" + r.stdout.partition("\n{")[2])
    assert (merged["uniquePackets"], merged["rereadPackets"]) == (sent, 0)
    assert sequence_figures(merged["sequence"]) == truth


def test_the_key_by_telescope_joins_the_kinds_of_one_telescope(broker, tmp_path):
    # Every value is written once per kind: keyed by telescope alone, the
    # second kind's packet of each value is a duplicate of the first's.
    topic = unique("seq-key")
    truth = produce(broker, topic, 1, "--count", "6000", "--telescopes", "2", "--subtypes", "2")
    by_kind, _ = check(broker, topic, tmp_path)
    by_telescope, totals = check(broker, topic, tmp_path, "--sequence-key", "telescope")
    assert set(by_kind) == set(truth)
    for telescope in (1, 2):
        sent = truth[(telescope, 1)]["packets"]
        assert by_telescope[(telescope, None)] == {
            "packets": 2 * sent, "missing": 0, "duplicated": sent, "reordered": 0, "restarts": 0,
            "firstSsc": 0, "highestSsc": sent - 1}
    assert totals.startswith("Sequence totals: 2 sources, 6000 packets")


def test_kinds_that_share_a_telescope_counter_are_one_source(broker, tmp_path):
    # The producer's one counter per telescope, its values going to the kinds
    # in turn, spread over 3 partitions.
    topic = unique("seq-shared")
    truth = produce(broker, topic, 3, "--count", "30000", "--telescopes", "2", "--subtypes",
                    "3", "--sequence-key", "telescope", *CHUNKS[:2], "--chunk", "2000",
                    *FAULTS)
    assert set(truth) == {(1, None), (2, None)}
    figures, _ = check(broker, topic, tmp_path, "--sequence-key", "telescope")
    assert figures == truth
