"""Drains one preloaded topic per packet size with each contender, in fresh
consumer groups from the earliest offset, interleaved for several rounds,
and prints one table of median rates and peak memory. See bench/README.md.

Every contender is timed from its start to its Nth packet. packet-consumer
and raw are also timed from their first packet to their Nth, which leaves
out joining the group, the offset lookups and the first fetch: the bars
against raw are taken on those rates."""

import argparse
import os
import statistics
import sys

from contenders import (BASELINE, CONTENDERS, CPUS, PROGRAM, SHARE, Result,
                        packet_consumer_baseline, preload, raw_consumer, report_bars,
                        round_order)

# Packets per topic: enough for packet-consumer to run several seconds, so
# that joining the group stays under 5 % of every run. Small packets drain
# fastest: at 6,000,000 of them a run took 1.1 to 2.4 s, and its 0.05 to
# 0.14 s outside the first-to-Nth span were 5 % or more in 9 rounds of 30.
DEFAULT_COUNTS = {"small": 12_000_000, "medium": 1_500_000, "large": 400_000}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bootstrap", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--sizes", default="small,medium,large")
    ap.add_argument("--scale", type=float, default=1.0,
                    help="multiply the packet counts (multiples of 5000 are kept)")
    ap.add_argument("--layout", default="one",
                    choices=["one", "eights", "random", "shares", "mid", "sized"],
                    help="how the sample arrays are written: one block each, blocks of 8, "
                         "blocks of random sizes from 1 to 16, blocks that each take a "
                         "random share of the items left, blocks of random sizes from "
                         "17 to 63, or blocks of 1 to 16 counted below 0 with their sizes")
    ap.add_argument("--telescopes", type=int, default=0,
                    help="write the packets of this many sources, each with a counter of "
                         "its own (the producer's default partitioner); 0: the pool's "
                         "packets sharing one counter (the default)")
    ap.add_argument("--cpus", default="",
                    help="confine every contender to these CPUs (taskset -c LIST)")
    ap.add_argument("--contenders", default="",
                    help="only these contenders, by name, comma-separated (packet-consumer "
                         "and raw always run); the bars that need another are passed over")
    ap.add_argument("--baseline", default="",
                    help="also run this packet-consumer program, as \"packet-consumer "
                         "baseline\", and give the ratio of each round to it")
    ap.add_argument("--program", default="",
                    help="run this packet-consumer program as \"packet-consumer\" (with "
                         "--baseline a copy of the same build, the machine's own noise)")
    args = ap.parse_args()
    if args.program:
        PROGRAM[:] = [os.path.abspath(args.program)]
    if args.baseline:
        BASELINE[:] = [os.path.abspath(args.baseline)]
        CONTENDERS.insert(1, ("packet-consumer baseline", packet_consumer_baseline))
    if args.cpus:
        CPUS[:] = ["taskset", "-c", args.cpus]
    if args.contenders:
        wanted = set(args.contenders.split(",")) | {"packet-consumer", "raw"}
        if args.baseline:
            wanted.add("packet-consumer baseline")
        unknown = wanted - {name for name, _ in CONTENDERS}
        if unknown:
            ap.error(f"--contenders: no contender {', '.join(sorted(unknown))}")
        CONTENDERS[:] = [(name, run) for name, run in CONTENDERS if name in wanted]
    names = {name for name, _ in CONTENDERS}

    rows, spreads = [], {}
    for size in args.sizes.split(","):
        n = max(5000, int(DEFAULT_COUNTS[size] * args.scale) // 5000 * 5000)
        topic, mean_bytes = preload(args.bootstrap, size, n, args.layout,
                                    telescopes=args.telescopes)
        results = {name: [] for name, _ in CONTENDERS}
        counts = {name: int(n * SHARE.get(name, {}).get(size, 1)) for name, _ in CONTENDERS}
        # The first read of a topic just written is slower than every later
        # one, whoever reads it: raw reads it once, untimed, so that the
        # first contender of the first round is not the one to pay.
        seconds, _ = raw_consumer(args.bootstrap, topic, n)
        print(f"  {size} warm-up: raw read all {n:,} packets in {seconds:.2f} s (not counted)",
              flush=True)
        for r in range(args.rounds):
            for name, contender in round_order(CONTENDERS, r):
                seconds, run = contender(args.bootstrap, topic, counts[name])
                results[name].append(Result(counts[name], seconds, run))
                print(f"  {size} round {r + 1} {name}: {results[name][-1].describe()}",
                      flush=True)
        def per_round(a, b, first):
            return [x.rate(first) / y.rate(first) for x, y in zip(results[a], results[b])]
        for a, b in (("packet-consumer", "raw"),
                     ("packet-consumer", "packet-consumer baseline"),
                     ("packet-consumer --metrics", "packet-consumer"),
                     ("packet-consumer --check-sequence", "packet-consumer")):
            if a not in names or b not in names:
                continue
            for first in (True, False):
                ratios = per_round(a, b, first)
                if first:
                    spreads[(size, a, b)] = ratios
                print(f"  {size}: {a} / {b}, timed from the "
                      f"{'first packet' if first else 'start'}, round by round: "
                      f"{', '.join(f'{r:.3f}' for r in ratios)} (median "
                      f"{statistics.median(ratios):.3f}, spread "
                      f"{min(ratios):.3f}..{max(ratios):.3f})", flush=True)
        for name in ("packet-consumer", "raw"):
            shares = [x.startup_share() for x in results[name]]
            print(f"  {size}: {name}'s time before its first packet and after its Nth, "
                  f"round by round: "
                  f"{', '.join(f'{x.seconds - x.from_first:.2f} s' for x in results[name])} "
                  f"({', '.join(f'{share:.0%}' for share in shares)} of its run)", flush=True)
        starts = results["packet-consumer"]
        print(f"  {size}: packet-consumer's start to its first packet (joining the group "
              f"included), round by round: "
              f"{', '.join(f'{x.to_first:.3f} s' for x in starts)} "
              f"({', '.join(f'{x.to_first / x.seconds:.1%}' for x in starts)} of its run)",
              flush=True)
        base = statistics.median(x.rate(False) for x in results["packet-consumer"])
        for name, _ in CONTENDERS:
            rate = statistics.median(x.rate(False) for x in results[name])
            known = [x.rate(True) for x in results[name] if x.from_first is not None]
            first_rate = statistics.median(known) if known else None
            rss = max(x.rss_kb for x in results[name]) / 1024
            cpu = statistics.median(x.cpu_seconds / x.n * 1e6 for x in results[name])
            rows.append((size, name, rate, first_rate, rate * mean_bytes / 1e6, rate / base,
                         rss, cpu))

    print()
    print(f"layout: {args.layout}; {args.rounds} rounds; contenders on CPUs "
          f"{args.cpus or 'all'}")
    print("| size | contender | packets/s from start (median) | from the first packet "
          "| MB/s | packet-consumer ÷ contender | CPU µs/packet | peak RSS MB |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for size, name, rate, first_rate, mbs, ratio, rss, cpu in rows:
        first = f"{first_rate:,.0f}" if first_rate else "—"
        print(f"| {size} | {name} | {rate:,.0f} | {first} | {mbs:,.1f} | {1 / ratio:.2f} "
              f"| {cpu:.2f} | {rss:.1f} |")
    print()
    ok = True
    raw_bar = 0.9 if args.cpus else 0.95
    for size in args.sizes.split(","):
        by = {name: (rate, rss) for s, name, rate, _, _, _, rss, _ in rows if s == size}
        pc = by["packet-consumer"]
        vs_raw = spreads[(size, "packet-consumer", "raw")]
        kcat_bar = 5 if size == "small" else 1
        # Against raw timed from the first packet; against kcat and
        # ConsumerPerformance from the start, as they are timed.
        checks = [(f"{size}: packet-consumer >= {raw_bar} x raw (median of rounds)",
                   statistics.median(vs_raw) >= raw_bar, f"{statistics.median(vs_raw):.2f} x"),
                  (f"{size}: packet-consumer >= 0.8 x raw in every round", min(vs_raw) >= 0.8,
                   f"lowest {min(vs_raw):.2f} x")]
        if "kcat" in by:
            kc = by["kcat"]
            checks += [(f"{size}: packet-consumer >= {kcat_bar} x kcat",
                        pc[0] >= kcat_bar * kc[0], f"{pc[0] / kc[0]:.2f} x"),
                       (f"{size}: peak RSS <= kcat + 16 MB", pc[1] <= kc[1] + 16,
                        f"{pc[1]:.1f} MB vs {kc[1]:.1f} MB")]
        if "java ConsumerPerformance" in by:
            java = by["java ConsumerPerformance"]
            checks.append((f"{size}: packet-consumer >= 1 x ConsumerPerformance",
                           pc[0] >= java[0], f"{pc[0] / java[0]:.2f} x"))
        if "packet-consumer --check-sequence" in by:
            checking = spreads[(size, "packet-consumer --check-sequence", "packet-consumer")]
            checks.append((f"{size}: with --check-sequence >= 0.95 x without (median of rounds)",
                           statistics.median(checking) >= 0.95,
                           f"{statistics.median(checking):.2f} x"))
        if "packet-consumer --metrics" in by:
            scraped = spreads[(size, "packet-consumer --metrics", "packet-consumer")]
            checks.append((f"{size}: with --metrics, scraped every second, >= 0.98 x without "
                           f"(median of rounds)", statistics.median(scraped) >= 0.98,
                           f"{statistics.median(scraped):.3f} x"))
        if "packet-consumer baseline" in by:
            against = spreads[(size, "packet-consumer", "packet-consumer baseline")]
            checks.append((f"{size}: packet-consumer >= 0.99 x the baseline build (median of "
                           f"rounds)", statistics.median(against) >= 0.99,
                           f"{statistics.median(against):.3f} x"))
        ok &= report_bars(checks)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
