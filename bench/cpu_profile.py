"""Where packet-consumer's CPU goes, beside the raw client's and the decoder's
alone. See bench/README.md.

One topic of one packet size and layout, on 4 partitions (--partitions).
Each round, raw (build/bench/raw-consumer) drains it, then packet-consumer,
each timed by the kernel's accounting (user + system CPU); then
packet-consumer again under `perf record`, the CPU clock sampled each
millisecond of a thread's time, kernel included (sampled more often, the
sampling itself costs the process a third more on a virtual machine). Its
samples give the shares of packet-consumer's CPU by thread (the polling
thread, the decoding threads, the client's broker threads and its main
thread) and by code (the decoder, the kernel, librdkafka, the allocator, the
C library, the rest of the program), which are scaled to the unsampled run's
CPU. Beside them, bench-decode's time for the packets nearest the topic's
(decode_benchmark()), scaled to the topic's bytes a packet.

The bars: packet-consumer's CPU a packet <= raw's + 1.25 x bench-decode's,
and its own decoding <= 1.3 x bench-decode's."""

import argparse
import collections
import json
import os
import statistics
import subprocess
import sys
import tempfile

import contenders
from contenders import ROOT, packet_consumer, preload, raw_consumer, report_bars

# bench-decode's large packets in each layout, from a pool far beyond the
# caches, as fetched messages come to a decoding thread.
DECODE_BENCHMARKS = {"one": "oursLayoutCold/.*:0$", "eights": "oursLayoutCold/.*:1$",
                     "random": "oursLayoutCold/.*:2$", "shares": "oursLayoutCold/.*:4$"}


def decode_benchmark(size, layout):
    """The bench-decode benchmark nearest a topic's packets: small ones
    have no sample arrays; medium ones in one block a benchmark of their
    own, cold as the others; the others take the large packets' of their
    layout."""
    if size == "small":
        return "ours/blocks:0$"
    if size == "medium" and layout == "one":
        return "oursMediumCold$"
    return DECODE_BENCHMARKS[layout]


# One sample each millisecond of a thread's CPU time.
PERIOD_NS = 1_000_000
THREADS = ("polling", "decoding", "client broker", "client main", "other")
CODE = ("decoder", "kernel", "librdkafka", "allocator", "C library", "program", "other")


def thread_of(pid, tid, comm):
    if comm.startswith("rdk:broker"):
        return "client broker"
    if comm.startswith("rdk:"):
        return "client main"
    if comm == "packet-consumer":
        return "polling" if tid == pid else "decoding"
    return "other"


def code_of(dso, symbol):
    if symbol.startswith(("avro::", "S22::")) or "codec_traits" in symbol:
        return "decoder"
    if dso.startswith("[kernel"):
        return "kernel"
    name = os.path.basename(dso)
    if name.startswith("librdkafka"):
        return "librdkafka"
    if name.startswith("libjemalloc"):
        return "allocator"
    if name.startswith("libc.") or name.startswith("libstdc++"):
        return "C library"
    if name == "packet-consumer":
        return "program"
    return "other"


def profiled_packet_consumer(bootstrap, topic, n, data):
    """packet-consumer's CPU time sampled, in ns, by thread and by code; and
    by code within the decoding threads."""
    host, port = bootstrap.split(":")
    argv = ["perf", "record", "--quiet", "-e", "cpu-clock", "-c", str(PERIOD_NS), "-o", data,
            "--", *contenders.CPUS, contenders.PROGRAM[0], "--ip", host, "--port", port,
            "--topic", topic, "--groupID", contenders.group(), "-c", str(n)]
    out = subprocess.run(argv, capture_output=True, text=True)
    if out.returncode != 0 or f"Tot Packets : {n}" not in out.stdout:
        raise RuntimeError(f"packet-consumer under perf exited with {out.returncode}: "
                           f"{out.stderr.strip()[-500:]}")
    script = subprocess.run(["perf", "script", "-i", data, "-F", "comm,pid,tid,period,ip,sym,dso"],
                            capture_output=True, text=True, check=True).stdout
    threads, code, decoding = collections.Counter(), collections.Counter(), collections.Counter()
    for line in script.splitlines():
        # "comm pid/tid period address symbol (dso)", the symbol perhaps of
        # spaces.
        head, _, rest = line.strip().partition(" ")
        ids, _, rest = rest.strip().partition(" ")
        period, _, rest = rest.strip().partition(" ")
        if "/" not in ids or not period.isdigit():
            continue
        pid, tid = (int(x) for x in ids.split("/"))
        ns = int(period)
        rest = rest.strip()
        dso = rest[rest.rfind("(") + 1:-1] if rest.endswith(")") else ""
        symbol = rest[:rest.rfind("(")].strip() if dso else rest
        symbol = symbol.split(" ", 1)[1] if " " in symbol else ""
        where = thread_of(pid, tid, head)
        what = code_of(dso, symbol)
        threads[where] += ns
        code[what] += ns
        if where == "decoding":
            decoding[what] += ns
    return threads, code, decoding


def decode_us(benchmark, mean_bytes, cpu):
    """bench-decode's µs to decode a packet of `mean_bytes` in `benchmark`,
    from its bytes a second, on one CPU."""
    binary = os.path.join(ROOT, "build", "bench", "bench-decode")
    out = subprocess.run(["taskset", "-c", cpu, binary, f"--benchmark_filter={benchmark}",
                          "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"],
                         capture_output=True, text=True, check=True).stdout
    for one in json.loads(out)["benchmarks"]:
        if one.get("aggregate_name") == "median":
            return mean_bytes / one["bytes_per_second"] * 1e6
    raise RuntimeError(f"bench-decode gave no figure for {benchmark}")


def shares_of(counter, whole, cpu_us):
    """The CPU µs a packet of each part of `counter`, its share of `whole`
    (the sampled run's ns) times `cpu_us`."""
    return {k: v / whole * cpu_us for k, v in counter.items()}


def row(name, figures, keys):
    return f"| {name} | " + " | ".join(f"{figures.get(k, 0):.2f}" for k in keys) + " |"


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bootstrap", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size", default="large", choices=["small", "medium", "large"])
    ap.add_argument("--layout", default="random", choices=sorted(DECODE_BENCHMARKS))
    ap.add_argument("--count", type=int, default=None,
                    help="packets in the topic (large 400,000, medium 1,500,000, small "
                         "12,000,000)")
    ap.add_argument("--partitions", type=int, default=4)
    ap.add_argument("--cpus", default="",
                    help="confine both clients to these CPUs (taskset -c LIST)")
    args = ap.parse_args()
    if args.cpus:
        contenders.CPUS[:] = ["taskset", "-c", args.cpus]
    n = args.count or {"large": 400_000, "medium": 1_500_000, "small": 12_000_000}[args.size]
    topic, mean_bytes = preload(args.bootstrap, args.size, n, args.layout, args.partitions)
    raw_consumer(args.bootstrap, topic, n)  # the first read of a topic is slower

    raws, totals, threads, code, decoding = [], [], [], [], []
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(args.rounds):
            _, run = raw_consumer(args.bootstrap, topic, n)
            raws.append(run.cpu_seconds * 1e6 / n)
            _, run = packet_consumer(args.bootstrap, topic, n)
            totals.append(run.cpu_seconds * 1e6 / n)
            t, c, d = profiled_packet_consumer(args.bootstrap, topic, n,
                                               os.path.join(tmp, f"perf-{r}.data"))
            whole = sum(t.values())
            threads.append(shares_of(t, whole, totals[-1]))
            code.append(shares_of(c, whole, totals[-1]))
            decoding.append(shares_of(d, whole, totals[-1]))
            print(f"  round {r + 1}: raw {raws[-1]:.2f} CPU µs a packet, packet-consumer "
                  f"{totals[-1]:.2f} (decoder {code[-1].get('decoder', 0):.2f}; sampled "
                  f"{whole / 1000 / n:.2f})", flush=True)
    benchmark = decode_benchmark(args.size, args.layout)
    decoder = decode_us(benchmark, mean_bytes, (args.cpus or "0").split(",")[0].split("-")[0])

    def median(rows, key):
        return statistics.median(x.get(key, 0) for x in rows)

    print()
    print(f"{args.size} packets ({mean_bytes:,.0f} bytes), layout {args.layout}, {n:,} "
          f"packets on {args.partitions} partitions, {args.rounds} rounds, CPUs "
          f"{args.cpus or 'all'}: CPU µs a packet, medians; bench-decode's {benchmark}")
    print("| raw | packet-consumer | bench-decode | " + " | ".join(THREADS) + " |")
    print("|---:|---:|---:|" + "---:|" * len(THREADS))
    print(f"| {statistics.median(raws):.2f} | {statistics.median(totals):.2f} | "
          f"{decoder:.2f} | " + " | ".join(f"{median(threads, k):.2f}" for k in THREADS) + " |")
    print()
    print("| packet-consumer's | " + " | ".join(CODE) + " |")
    print("|---|" + "---:|" * len(CODE))
    print(row("whole process", {k: median(code, k) for k in CODE}, CODE))
    print(row("decoding threads", {k: median(decoding, k) for k in CODE}, CODE))
    print()
    total, raw = statistics.median(totals), statistics.median(raws)
    in_process = median(code, "decoder")
    checks = [("packet-consumer's CPU a packet <= raw's + 1.25 x bench-decode's",
               total <= raw + 1.25 * decoder,
               f"{total:.2f} µs against {raw:.2f} + 1.25 x {decoder:.2f} = "
               f"{raw + 1.25 * decoder:.2f}"),
              ("its decoding <= 1.3 x bench-decode's", in_process <= 1.3 * decoder,
               f"{in_process:.2f} µs, {in_process / decoder:.2f} x")]
    return 0 if report_bars(checks) else 1


if __name__ == "__main__":
    sys.exit(main())
