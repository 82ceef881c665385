"""What the benchmark drivers share: the contenders (packet-consumer, the raw
client, kcat, a Python consumer, Kafka's own ConsumerPerformance), how one
run of a contender is timed and measured, the topics they drain, and the
bars' report. bench/throughput.py, cpu_profile.py, scale.py and soak.py
import it."""

import datetime
import os
import re
import subprocess
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = os.path.join(ROOT, ".venv", "bin", "python")
LIBS = os.path.join(ROOT, ".cache", "kafka-libs")

class Run:
    """One contender process: started, timed to its Nth packet, its peak RSS
    and CPU seconds (user and system) taken from the kernel's accounting
    when it is reaped."""

    def __init__(self, argv, stdout=subprocess.PIPE):
        self.start = time.time()
        self.p = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.DEVNULL,
                                  stdin=subprocess.DEVNULL, text=True)
        self.rss_kb = None
        self.cpu_seconds = None
        self.from_first = None  # seconds from the first packet, where known
        self.to_first = None  # seconds from the start to the first packet, where known

    def lines(self):
        for line in self.p.stdout:
            yield time.time(), line.rstrip("\n")

    def reap(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(self.p.pid, os.WNOHANG)
            if pid:
                self.p.returncode = os.waitstatus_to_exitcode(status)
                self.rss_kb = usage.ru_maxrss
                self.cpu_seconds = usage.ru_utime + usage.ru_stime
                return time.time()
            if time.monotonic() > deadline:
                self.p.kill()
                timeout = 5
            time.sleep(0.005)


class Result:
    """One contender's run: N packets in `seconds` from its start, and in
    `from_first` from its first packet where it tells."""

    def __init__(self, n, seconds, run):
        self.n, self.seconds = n, seconds
        self.from_first, self.to_first = run.from_first, run.to_first
        self.rss_kb, self.cpu_seconds = run.rss_kb, run.cpu_seconds

    def rate(self, from_first):
        return self.n / (self.from_first if from_first else self.seconds)

    def startup_share(self):
        return (self.seconds - self.from_first) / self.seconds

    def describe(self):
        first = "" if self.from_first is None else \
            f" ({self.n / self.from_first:,.0f} from the first packet)"
        return (f"{self.n:,} packets, {self.n / self.seconds:,.0f} packets/s{first}, "
                f"{self.seconds:.2f} s, {self.cpu_seconds:.2f} CPU s, "
                f"peak RSS {self.rss_kb / 1024:.1f} MB")


# The program that "packet-consumer baseline" runs (--baseline PATH): an
# earlier build, to compare a change against side by side; and the one that
# "packet-consumer" runs (--program PATH, build/packet-consumer by default).
BASELINE = []
PROGRAM = [os.path.join(ROOT, "build", "packet-consumer")]


def packet_consumer(bootstrap, topic, n, *options, program=None):
    # Stops by itself after N packets, as kcat -c N does: both are timed from
    # their start to their exit. Its own lines also time it from the first
    # packet shown to the line that says it stopped, once the Nth was
    # counted.
    host, port = bootstrap.split(":")
    program = program or PROGRAM[0]
    run = Run(CPUS + [program, "--ip", host,
                      "--port", port, "--topic", topic, "--groupID", group(), "-c", str(n),
                      *options])
    first = stopped = None
    for at, line in run.lines():
        if line == "Primo ricevuto":
            first = at
        elif line.startswith("Stopped: "):
            stopped = at
    end = run.reap(600)
    if run.p.returncode != 0:
        raise RuntimeError(f"packet-consumer exited with {run.p.returncode}")
    if first is None or stopped is None:
        raise RuntimeError("packet-consumer did not show its first packet and its stop")
    run.from_first = stopped - first
    run.to_first = first - run.start
    return end - run.start, run


def raw_consumer(bootstrap, topic, n):
    run = Run(CPUS + [os.path.join(ROOT, "build", "bench", "raw-consumer"), bootstrap, topic,
                      group(), str(n)])
    for at, line in run.lines():
        if line.startswith("done "):
            run.reap(60)
            run.from_first = float(line.split()[2])
            return at - run.start, run
    run.reap(5)
    raise RuntimeError("raw-consumer ended before its Nth packet")


def kcat(bootstrap, topic, n):
    run = Run(CPUS + ["kcat", "-b", bootstrap, "-G", group(), "-o", "beginning",
               "-c", str(n), "-q", topic], stdout=subprocess.DEVNULL)
    end = run.reap(600)
    if run.p.returncode != 0:
        raise RuntimeError(f"kcat exited with {run.p.returncode}")
    return end - run.start, run


def python_consumer(bootstrap, topic, n):
    run = Run(CPUS + [PY, os.path.join(ROOT, "bench", "python-consumer"), bootstrap,
               topic, group(), str(n)])
    at = None
    for _, line in run.lines():
        m = re.match(r"packets (\d+) at ([\d.]+)$", line)
        if m:
            at = float(m.group(2))
    run.reap(60)
    if at is None:
        raise RuntimeError("python-consumer did not report its Nth packet")
    return at - run.start, run


def java_perf(bootstrap, topic, n):
    run = Run(CPUS + ["java", "-cp", os.path.join(LIBS, "*"),
               "org.apache.kafka.tools.ConsumerPerformance", "--bootstrap-server",
               bootstrap, "--topic", topic, "--messages", str(n),
               "--group", group(), "--timeout", "60000"])
    out = [line for _, line in run.lines()]
    run.reap(60)
    # start.time, end.time, ... in the JVM's local time, to the millisecond.
    row = next((line for line in out if re.match(r"\d{4}-\d\d-\d\d ", line)), None)
    if row is None:
        raise RuntimeError("ConsumerPerformance printed no result: " + " | ".join(out[-5:]))
    end = datetime.datetime.strptime(row.split(", ")[1], "%Y-%m-%d %H:%M:%S:%f")
    return end.timestamp() - run.start, run


def packet_consumer_checking(bootstrap, topic, n):
    """packet-consumer with the sequence check, on the same topic."""
    return packet_consumer(bootstrap, topic, n, "--check-sequence")


def packet_consumer_metrics(bootstrap, topic, n):
    """packet-consumer with --metrics, scraped every second meanwhile, as a
    Prometheus server would."""
    import threading
    import urllib.request
    port = int(bootstrap.split(":")[1]) + 100
    done = threading.Event()

    def scrape():
        while not done.wait(1):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2).read()
            except OSError:
                pass

    scraper = threading.Thread(target=scrape, daemon=True)
    scraper.start()
    try:
        return packet_consumer(bootstrap, topic, n, "--metrics", f"127.0.0.1:{port}")
    finally:
        done.set()
        scraper.join()


def packet_consumer_baseline(bootstrap, topic, n):
    """The --baseline build of packet-consumer, on the same topic."""
    return packet_consumer(bootstrap, topic, n, program=BASELINE[0])


CONTENDERS = [("packet-consumer", packet_consumer),
              ("packet-consumer --check-sequence", packet_consumer_checking),
              ("packet-consumer --metrics", packet_consumer_metrics),
              ("raw", raw_consumer), ("kcat", kcat),
              ("python+fastavro", python_consumer),
              ("java ConsumerPerformance", java_perf)]

# The slower contenders drain only the first part of a topic, still many
# seconds' worth: the share of each topic that each contender reads.
SHARE = {"python+fastavro": {"small": 0.125, "medium": 0.1, "large": 0.1},
         "java ConsumerPerformance": {"small": 1, "medium": 0.5, "large": 0.25}}


# Every contender confined to these CPUs (--cpus), or none: [].
CPUS = []


def round_order(contenders, r):
    """The contenders in the order of round r: as given in even rounds; in
    odd ones the first again, then the others in the reverse order (A B C D,
    A D C B, A B C D, ...). A run goes faster or slower by what ran just
    before it: a copy of packet-consumer after packet-consumer ran 7 % faster
    than after raw, in every round of medium packets. In this order no contender follows
    itself across two rounds, and with three contenders each follows each
    of the other two once in two rounds."""
    return contenders if r % 2 == 0 else contenders[:1] + contenders[:0:-1]


def group():
    return "bench-" + uuid.uuid4().hex[:10]


def report_bars(checks):
    """Prints each (what, passed, figure) as met or NOT MET; True when all
    are met."""
    for what, passed, figure in checks:
        print(f"{'met' if passed else 'NOT MET'}: {what} ({figure})")
    return all(passed for _, passed, _ in checks)


def preload(bootstrap, size, n, layout, partitions=4, telescopes=0):
    """Writes n packets to a new topic. With telescopes, they are that many
    sources' (one subtype each), each counting on its own."""
    topic = f"bench-{size}-{layout}-{n}-{uuid.uuid4().hex[:6]}"
    sources = ["--telescopes", str(telescopes), "--subtypes", "1"] if telescopes else []
    out = subprocess.run([PY, os.path.join(ROOT, "tools", "s22-produce"),
                          "--bootstrap", bootstrap, "--topic", topic,
                          "--partitions", str(partitions), "--count", str(n), "--size", size,
                          "--layout", layout, *sources],
                         check=True, capture_output=True, text=True).stdout
    m = re.search(r"(\d+) packets, (\d+) bytes, ([\d.]+) s", out)
    print(f"  preloaded {topic}: {m.group(1)} packets, {int(m.group(2)) / int(m.group(1)):.0f} "
          f"bytes each, in {m.group(3)} s", flush=True)
    return topic, int(m.group(2)) / int(m.group(1))
