"""How packet-consumer's cost grows with the work, beside the raw client's
(build/bench/raw-consumer) on the same topics, interleaved round by round.
See bench/README.md.

  members     1, 2 and 4 members of one group started together on a topic
              of 12 partitions with 3 replicas, each group reading it to
              its end; the group's rate from its first packet to its last,
              summed over the members; beside a group of raw clients.
  partitions  one member, the same packets on 1, 4, 16, 64 and 256
              partitions: rate from the first packet, CPU per packet and
              peak RSS, beside raw.
  sources     one member with --check-sequence and without, on topics of
              1, 64, 1,024 and 4,096 sources (telescopes x kinds) over 4
              partitions; beside it bench-decode's cost of the check alone.
  account     4 members of one group with --check-sequence, the group's
              account on and off by turns, on a topic of 4,096 sources over
              12 partitions with 3 replicas: each member's peak RSS, the
              group's rate, and the group's figures at each member's stop.
"""

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile

from contenders import (PY, ROOT, Run, group, packet_consumer, packet_consumer_checking,
                        raw_consumer, round_order)

RAW = os.path.join(ROOT, "build", "bench", "raw-consumer")
MEMBERS_PARTITIONS = 12
PROGRAM = os.path.join(ROOT, "build", "packet-consumer")


def preload(bootstrap, name, count, size, partitions, replicas=1, telescopes=None,
            subtypes=None):
    topic = f"scale-{name}-{os.urandom(3).hex()}"
    argv = [PY, os.path.join(ROOT, "tools", "s22-produce"), "--bootstrap", bootstrap,
            "--topic", topic, "--partitions", str(partitions), "--replicas", str(replicas),
            "--count", str(count), "--size", size, "--timeout", "300"]
    if telescopes:
        argv += ["--telescopes", str(telescopes), "--subtypes", str(subtypes)]
    started = datetime.datetime.now()
    subprocess.run(argv, check=True, capture_output=True, text=True)
    print(f"  preloaded {topic}: {count:,} {size} packets on {partitions} partitions "
          f"({replicas} replicas) in {(datetime.datetime.now() - started).total_seconds():.0f} s",
          flush=True)
    return topic


def unix(iso):
    """A report's time as Unix seconds; 0 for none (no packet)."""
    if iso is None:
        return 0.0
    return datetime.datetime.strptime(iso, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


class Member:
    def __init__(self, packets, first, last, run):
        self.packets, self.first, self.last = packets, first, last
        self.cpu_seconds, self.rss_kb = run.cpu_seconds, run.rss_kb
        self.group = None  # the report's group figures, if any


class GroupRun:
    """N members of one group, started together, each to the end of what it
    is assigned."""

    def __init__(self, members):
        self.members = members
        self.packets = sum(m.packets for m in members)
        # A member whose partitions the others had read to the end by the
        # time it was given them takes no packet, and has no times.
        read = [m for m in members if m.packets > 0]
        self.seconds = max(m.last for m in read) - min(m.first for m in read)
        self.rate = self.packets / self.seconds
        self.cpu_us = sum(m.cpu_seconds for m in members) / self.packets * 1e6
        self.rss_mb = max(m.rss_kb for m in members) / 1024


def commit_beginnings(bootstrap, name, topic, partitions):
    """Commits offset 0 of every partition for the group `name`: its members
    then start from a committed position, all partitions at once, where
    raw's client would look each one's beginning up after it is assigned
    (a second or so on a fresh group, inside the group's time)."""
    from confluent_kafka import Consumer, TopicPartition
    c = Consumer({"bootstrap.servers": bootstrap, "group.id": name})
    try:
        c.commit(offsets=[TopicPartition(topic, p, 0) for p in range(partitions)],
                 asynchronous=False)
    finally:
        c.close()


# What start_group takes from a report, read by a process of its own: a
# report with the check's ranges can take this process hundreds of MB, and
# every program started after would count them in its peak RSS (a child
# started by vfork, as subprocess does, keeps its parent's high-water mark
# through exec).
REPORT_FACTS = """
import json, sys
with open(sys.argv[1]) as f:
    data = json.load(f)
group = data.get("group")
if group:
    group = {k: group[k] for k in ("totals", "members", "exact", "problem") if k in group}
print(json.dumps({"packets": data["packets"], "flow": data["flow"], "group": group}))
"""


def report_facts(path):
    out = subprocess.run([PY, "-c", REPORT_FACTS, path], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out)


def start_group(kind, bootstrap, topic, n, pins, reports, extra=()):
    name = group()
    commit_beginnings(bootstrap, name, topic, MEMBERS_PARTITIONS)
    host, port = bootstrap.split(",")[0].split(":")
    started = []
    for i in range(n):
        pin = ["taskset", "-c", pins[i]] if pins else []
        if kind == "packet-consumer":
            report = os.path.join(reports, f"{name}-{i}.json")
            run = Run(pin + [PROGRAM, "--ip", host, "--port", port, "--topic", topic,
                             "--groupID", name, "-e", "--report-json", report, *extra],
                      stdout=subprocess.DEVNULL)
        else:
            report = None
            run = Run(pin + [RAW, bootstrap, topic, name, "0"])
        started.append((run, report))
    members = []
    for run, report in started:
        line = None
        if report is None:
            line = next((text for _, text in run.lines() if text.startswith("done ")), None)
        run.reap(900)
        if run.p.returncode != 0:
            raise RuntimeError(f"a {kind} member exited with {run.p.returncode}")
        if report is None:
            _, count, _, first, last = line.split()
            members.append(Member(int(count), float(first), float(last), run))
        else:
            data = report_facts(report)
            flow = data["flow"]
            members.append(Member(data["packets"], unix(flow["firstPacket"]),
                                  unix(flow["lastPacket"]), run))
            members[-1].group = data.get("group")
    return GroupRun(members)


def member_pins(most, each):
    """`each` CPUs a member from CPU 0 on, the nodes on the last three,
    where there are 15 CPUs or more and enough of them; otherwise none:
    members and nodes share the machine."""
    cpus = os.cpu_count()
    if cpus < 15 or cpus < each * most + 3:
        return None
    return [f"{each * i}-{each * i + each - 1}" for i in range(most)]


def plot(name, xlabel, xs, rates, log_x=False):
    """A plot of packets/s against xs, one line per contender ({name: [rate
    at each x]}), as bench/scale-NAME.png; where matplotlib is there."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("no plot: matplotlib is not installed")
        return
    fig, ax = plt.subplots(figsize=(6, 3.5))
    for contender, ys in rates.items():
        ax.plot(xs, [y / 1e6 for y in ys], marker="o", label=contender)
    if log_x:
        ax.set_xscale("log", base=2)
    ax.set_xticks(xs, [str(x) for x in xs])
    ax.set_xlabel(xlabel)
    ax.set_ylabel("million packets/s (median)")
    ax.set_ylim(bottom=0)
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    path = os.path.join(ROOT, "bench", f"scale-{name}.png")
    fig.savefig(path, dpi=100)
    print(f"plot: {path}")


def median_ratios(a, b):
    ratios = [x / y for x, y in zip(a, b)]
    return statistics.median(ratios), ratios


def sweep_members(args):
    counts = [int(x) for x in args.members.split(",")]
    pins = member_pins(max(counts), args.member_cpus)
    print(f"members: {', '.join(map(str, counts))}; "
          + (f"each on {args.member_cpus} CPUs of its own ({', '.join(pins)}), the nodes on the last three"
             if pins else f"{os.cpu_count()} CPUs: members and nodes share them all"),
          flush=True)
    topic = preload(args.bootstrap, "members", args.count, args.size, MEMBERS_PARTITIONS,
                    replicas=3)
    runs = {(kind, n): [] for kind in ("packet-consumer", "raw") for n in counts}
    with tempfile.TemporaryDirectory() as reports:
        start_group("raw", args.bootstrap, topic, 1, None, reports)  # warm-up, not counted
        for r in range(args.rounds):
            for n in counts:
                for kind in round_order(["packet-consumer", "raw"], r):
                    g = start_group(kind, args.bootstrap, topic, n, pins, reports)
                    runs[(kind, n)].append(g)
                    print(f"  round {r + 1}, {n} {kind}: {g.packets:,} packets "
                          f"({', '.join(f'{m.packets:,}' for m in g.members)}), "
                          f"{g.rate:,.0f} packets/s over {g.seconds:.2f} s, "
                          f"{g.cpu_us:.2f} CPU us/packet, peak RSS {g.rss_mb:.1f} MB", flush=True)
    print()
    print("| members | packet-consumer group packets/s | raw group packets/s | "
          "packet-consumer ÷ raw (median; rounds) | ÷ its rate at 1 (pc, raw) | "
          "CPU µs/packet (pc, raw) | exact |")
    print("|---:|---:|---:|---|---|---|---|")
    ok = True
    rate, bars = {}, []
    for n in counts:
        pc, raw = runs[("packet-consumer", n)], runs[("raw", n)]
        rate[n] = (statistics.median(g.rate for g in pc), statistics.median(g.rate for g in raw))
        med, ratios = median_ratios([g.rate for g in pc], [g.rate for g in raw])
        exact = all(g.packets == args.count for g in pc)
        print(f"| {n} | {rate[n][0]:,.0f} | {rate[n][1]:,.0f} | {med:.2f} "
              f"({', '.join(f'{x:.2f}' for x in ratios)}) | "
              f"{rate[n][0] / rate[counts[0]][0]:.2f}, {rate[n][1] / rate[counts[0]][1]:.2f} | "
              f"{statistics.median(g.cpu_us for g in pc):.2f}, "
              f"{statistics.median(g.cpu_us for g in raw):.2f} | "
              f"{'yes' if exact else 'NO'} |")
        bars.append((exact, f"{n} members: packet-consumer's counts add up to the topic"))
        bars.append((med >= 0.9, f"{n} members: packet-consumer's group >= 0.9 x raw's "
                                 f"(median of rounds: {med:.2f} x)"))
    plot("members", "members of the group", counts,
         {"packet-consumer": [rate[n][0] for n in counts], "raw": [rate[n][1] for n in counts]})
    print()
    for met, what in bars:
        ok &= met
        print(f"{'met' if met else 'NOT MET'}: {what}")
    lo, hi = counts[0], counts[-1]
    raw_scale, pc_scale = rate[hi][1] / rate[lo][1], rate[hi][0] / rate[lo][0]
    want = 0.75 * hi / lo
    if raw_scale >= want:
        met = pc_scale >= want
        ok &= met
        print(f"{'met' if met else 'NOT MET'}: {hi} members >= {want:g} x the rate of {lo} "
              f"(packet-consumer {pc_scale:.2f} x; raw {raw_scale:.2f} x)")
    else:
        print(f"not applicable: {hi} members >= {want:g} x the rate of {lo}: raw's group "
              f"scales {raw_scale:.2f} x here (packet-consumer's {pc_scale:.2f} x): the "
              f"cluster and the machine, not the client, are the limit")
    return ok


class Pair:
    """Two contenders' runs on one topic, round by round, timed from their
    first packet: their median rates, the ratio of the first to the second
    (each round's and the median), CPU per packet and peak RSS."""

    def __init__(self, a, b, count):
        def rates(runs):
            return [count / x.from_first for x in runs]
        self.rates = (statistics.median(rates(a)), statistics.median(rates(b)))
        self.ratio, self.ratios = median_ratios(rates(a), rates(b))
        self.cpu_us = [statistics.median(x.cpu_seconds for x in runs) / count * 1e6
                       for runs in (a, b)]
        self.rss_mb = [max(x.rss_kb for x in runs) / 1024 for runs in (a, b)]

    def cells(self):
        return [f"{self.rates[0]:,.0f}", f"{self.rates[1]:,.0f}",
                f"{self.ratio:.2f} ({', '.join(f'{x:.2f}' for x in self.ratios)})",
                f"{self.cpu_us[0]:.2f}, {self.cpu_us[1]:.2f}",
                f"{self.rss_mb[0]:.1f}, {self.rss_mb[1]:.1f}"]


def interleaved(args, topics, contenders, what):
    """Each contender on each topic in turn, round after round, after one
    untimed read of each topic by raw: {(contender, key): [runs]}."""
    runs = {(name, key): [] for name, _ in contenders for key in topics}
    for topic in topics.values():
        raw_consumer(args.bootstrap, topic, args.count)
    for r in range(args.rounds):
        for key, topic in topics.items():
            for name, contender in round_order(contenders, r):
                _, run = contender(args.bootstrap, topic, args.count)
                runs[(name, key)].append(run)
                print(f"  round {r + 1}, {key:,} {what}, {name}: "
                      f"{args.count / run.from_first:,.0f} packets/s from the first packet, "
                      f"{run.cpu_seconds / args.count * 1e6:.2f} CPU us/packet, "
                      f"peak RSS {run.rss_kb / 1024:.1f} MB", flush=True)
    return runs


def row(*cells):
    print("| " + " | ".join(map(str, cells)) + " |")


def sweep_partitions(args):
    counts = [int(x) for x in args.partitions.split(",")]
    topics = {p: preload(args.bootstrap, f"p{p}", args.count, args.size, p) for p in counts}
    runs = interleaved(args, topics, [("packet-consumer", packet_consumer),
                                      ("raw", raw_consumer)], "partitions")
    print()
    row("partitions", "packet-consumer packets/s", "raw packets/s",
        "packet-consumer ÷ raw (median; rounds)", "CPU µs/packet (pc, raw)",
        "peak RSS MB (pc, raw)")
    row("---:", "---:", "---:", "---", "---", "---")
    pairs = {p: Pair(runs[("packet-consumer", p)], runs[("raw", p)], args.count)
             for p in counts}
    for p in counts:
        row(p, *pairs[p].cells())
    plot("partitions", "partitions of the topic (one member)", counts,
         {"packet-consumer": [pairs[p].rates[0] for p in counts],
          "raw": [pairs[p].rates[1] for p in counts]}, log_x=True)
    ok = True
    first = pairs[counts[0]]
    for p in counts[1:]:
        pair = pairs[p]
        met = pair.ratio >= 0.95 * first.ratio
        ok &= met
        print(f"{'met' if met else 'NOT MET'}: {p} partitions: packet-consumer loses no more "
              f"than raw with partitions, within 5 % ({pair.ratio:.2f} x raw against "
              f"{first.ratio:.2f} x at {counts[0]})")
        grown = pair.rss_mb[0] - first.rss_mb[0]
        raw_grown = pair.rss_mb[1] - first.rss_mb[1]
        met = grown <= max(raw_grown, 0) * 1.25 + 8
        ok &= met
        print(f"{'met' if met else 'NOT MET'}: {p} partitions: packet-consumer's memory grows "
              f"no faster than the client's own ({grown:+.1f} MB against raw's "
              f"{raw_grown:+.1f} MB, 1.25 x and 8 MB allowed)")
    return ok


SOURCE_LAYOUTS = {1: (1, 1), 64: (8, 8), 1024: (32, 32), 4096: (64, 64)}


def sweep_sources(args):
    counts = [int(x) for x in args.sources.split(",")]
    unknown = [n for n in counts if n not in SOURCE_LAYOUTS]
    if unknown:
        raise SystemExit(f"--sources: one of {', '.join(map(str, SOURCE_LAYOUTS))}")
    topics = {n: preload(args.bootstrap, f"s{n}", args.count, args.size, 4,
                         telescopes=SOURCE_LAYOUTS[n][0], subtypes=SOURCE_LAYOUTS[n][1])
              for n in counts}
    runs = interleaved(args, topics, [("without the check", packet_consumer),
                                      ("with the check", packet_consumer_checking)], "sources")
    decode = decode_costs(counts)
    print()
    row("sources", "with, packets/s", "without", "with ÷ without (median; rounds)",
        "CPU µs/packet (with, without)", "peak RSS MB (with, without)",
        "bench-decode ns/packet of the check")
    row("---:", "---:", "---:", "---", "---", "---", "---:")
    ok = True
    for n in counts:
        pair = Pair(runs[("with the check", n)], runs[("without the check", n)], args.count)
        row(f"{n:,}", *pair.cells(), decode.get(n, "—"))
        if n == max(counts):
            met = pair.ratio >= 0.95
            ok &= met
            print(f"{'met' if met else 'NOT MET'}: {n:,} sources: with the check >= 0.95 x "
                  f"without (median of rounds: {pair.ratio:.2f} x)")
            print(f"  memory: {(pair.rss_mb[0] - pair.rss_mb[1]) * 1024 / n:.1f} kB of peak "
                  f"RSS a source with the check, beside the run without it")
    return ok


# The telescopes x kinds of a topic of 4,096 sources.
ACCOUNT_SOURCES = (64, 64)


def sweep_account(args):
    n = max(int(x) for x in args.members.split(","))
    pins = member_pins(n, args.member_cpus)
    sources = ACCOUNT_SOURCES[0] * ACCOUNT_SOURCES[1]
    print(f"account: {n} members with --check-sequence, {sources:,} sources; "
          + (f"each on {args.member_cpus} CPUs of its own" if pins else
             f"{os.cpu_count()} CPUs: members and nodes share them all"), flush=True)
    topic = preload(args.bootstrap, "account", args.count, args.size, MEMBERS_PARTITIONS,
                    replicas=3, telescopes=ACCOUNT_SOURCES[0], subtypes=ACCOUNT_SOURCES[1])
    kinds = ["on", "off"]
    runs = {kind: [] for kind in kinds}
    with tempfile.TemporaryDirectory() as reports:
        start_group("raw", args.bootstrap, topic, 1, None, reports)  # warm-up, not counted
        for r in range(args.rounds):
            for kind in round_order(kinds, r):
                g = start_group("packet-consumer", args.bootstrap, topic, n, pins, reports,
                                ["--check-sequence", "--account", kind])
                runs[kind].append(g)
                said = [m.group["totals"] for m in g.members
                        if m.group and "totals" in m.group]
                print(f"  round {r + 1}, account {kind}: {g.packets:,} packets, "
                      f"{g.rate:,.0f} packets/s over {g.seconds:.2f} s, peak RSS a member "
                      f"{', '.join(f'{m.rss_kb / 1024:.1f}' for m in g.members)} MB"
                      + (f"; the group's figures at each stop: packets "
                         f"{', '.join(str(t['packets']) for t in said)}, missing "
                         f"{', '.join(str(t['missing']) for t in said)}" if said else ""),
                      flush=True)
    print()
    row("account", "group packets/s (median)", "on ÷ off (median; rounds)",
        "CPU µs/packet", "peak RSS a member, MB (median; highest)")
    row("---", "---:", "---", "---:", "---")
    ratio, ratios = median_ratios([g.rate for g in runs["on"]], [g.rate for g in runs["off"]])
    for kind in kinds:
        rss = [m.rss_kb / 1024 for g in runs[kind] for m in g.members]
        row(kind, f"{statistics.median(g.rate for g in runs[kind]):,.0f}",
            f"{ratio:.2f} ({', '.join(f'{x:.2f}' for x in ratios)})" if kind == "on" else "",
            f"{statistics.median(g.cpu_us for g in runs[kind]):.2f}",
            f"{statistics.median(rss):.1f}; {max(rss):.1f}")
    exact = all(g.packets == args.count for kind in kinds for g in runs[kind])
    print(f"{'met' if exact else 'NOT MET'}: every group's counts add up to the topic")
    return exact


def decode_costs(counts):
    """bench-decode's sequenceCheck over 3 partitions in chunks (as a
    backlog written by a sticky partitioner lies): ns a packet for each
    number of sources, as text."""
    binary = os.path.join(ROOT, "build", "bench", "bench-decode")
    if not os.path.exists(binary):
        return {}
    out = subprocess.run([binary, "--benchmark_filter=sequenceCheck/.*layout:1$",
                          "--benchmark_format=json", "--benchmark_min_time=0.3"],
                         capture_output=True, text=True).stdout
    costs = {}
    for one in json.loads(out or "{}").get("benchmarks", []):
        sources = int(one["name"].split("/")[1].split(":")[1])
        costs[sources] = f"{one['real_time']:.1f}"
    return {n: costs[n] for n in counts if n in costs}


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sweep", choices=["members", "partitions", "sources", "account"])
    ap.add_argument("--bootstrap", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--count", type=int, default=None,
                    help="packets per topic (members 3,000,000 medium; partitions 2,000,000 "
                         "medium; sources 6,000,000 small; account 3,000,000 small)")
    ap.add_argument("--size", default=None, choices=["small", "medium", "large"])
    ap.add_argument("--members", default="1,2,4")
    ap.add_argument("--member-cpus", type=int, default=3,
                    help="CPUs of its own for each member, where the machine has them "
                         "for the most members and 3 more for the nodes")
    ap.add_argument("--partitions", default="1,4,16,64,256")
    ap.add_argument("--sources", default="1,64,1024,4096")
    args = ap.parse_args()
    if args.member_cpus < 1:
        ap.error("--member-cpus: at least 1")
    # Enough for runs of a few seconds on 15 CPUs, where a group's joining
    # and its first rebalances stay a small part of them.
    defaults = {"members": (3_000_000, "medium"), "partitions": (2_000_000, "medium"),
                "sources": (6_000_000, "small"), "account": (3_000_000, "small")}[args.sweep]
    args.count = args.count or defaults[0]
    args.size = args.size or defaults[1]
    print(f"{args.sweep}: {args.count:,} {args.size} packets a topic, {args.rounds} rounds",
          flush=True)
    ok = {"members": sweep_members, "partitions": sweep_partitions,
          "sources": sweep_sources, "account": sweep_account}[args.sweep](args)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
