"""bench/soak's run: see bench/soak. Prints the samples, the figures and
whether each bar holds; writes the samples as CSV and the memory over time
as a PNG beside --out."""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid

from contenders import report_bars

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = os.path.join(ROOT, ".venv", "bin", "python")
PROGRAM = os.path.join(ROOT, "build", "packet-consumer")
TRUTH = re.compile(r"s22-produce: source TelescopeID (\d+)(?: SubType (\d+))?: sent (\d+), "
                   r"dropped \d+, missing (\d+), duplicated (\d+)")


def member(bootstrap, topic, group, name, workdir, *extra):
    host, port = bootstrap.split(":")
    out = open(os.path.join(workdir, name + ".out"), "w")
    proc = subprocess.Popen([PROGRAM, "--ip", host, "--port", port, "--topic", topic,
                             "--groupID", group, "--check-sequence",
                             "--report-json", os.path.join(workdir, name + ".json"), *extra],
                            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    proc.name, proc.out = name, out
    return proc


def stop(proc, timeout=60):
    proc.send_signal(signal.SIGINT)
    code = proc.wait(timeout=timeout)
    proc.out.close()
    with open(os.path.join(os.path.dirname(proc.out.name), proc.name + ".json")) as f:
        report = json.load(f)
    assert code == 0 and report["committed"], f"{proc.name} exited {code}"
    return report


def sample(pid):
    """RSS in MB, and user + system CPU seconds, of a process."""
    with open(f"/proc/{pid}/status") as f:
        rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) / 1024
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return rss, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def scrape(address):
    with urllib.request.urlopen(f"http://{address}/metrics", timeout=5) as r:
        text = r.read().decode()
    def total(name):
        return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
                   if line.startswith(name + "{") or line.startswith(name + " "))
    return {"packets": total("packet_consumer_packets_total"),
            "lag": total("packet_consumer_lag_messages"),
            "ages": total("packet_consumer_message_age_seconds_count")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bootstrap", required=True)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--rate", type=int, default=3000, help="packets a second written")
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "soak"))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="soak-")
    topic, group = "soak-" + uuid.uuid4().hex[:8], "soak-" + uuid.uuid4().hex[:8]
    metrics = f"127.0.0.1:{int(args.bootstrap.split(':')[1]) + 101}"
    seconds = args.minutes * 60
    count = int(args.rate * seconds)
    subprocess.run([PY, os.path.join(ROOT, "tools", "s22-produce"), "--bootstrap",
                    args.bootstrap, "--topic", topic, "--partitions", "6", "--create-only"],
                   check=True, capture_output=True)
    watched = member(args.bootstrap, topic, group, "watched", workdir, "--metrics", metrics)
    producer = subprocess.Popen(
        [PY, os.path.join(ROOT, "tools", "s22-produce"), "--bootstrap", args.bootstrap,
         "--topic", topic, "--count", str(count), "--rate", str(args.rate), "--size", "small",
         "--telescopes", "3", "--drop", "0.0005", "--partitioning", "round-robin",
         "--timeout", "120"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    started = time.monotonic()
    samples, reports, churn = [], [], []
    restarted = False
    minute = 1
    while producer.poll() is None:
        time.sleep(10)
        at = time.monotonic() - started
        rss, cpu = sample(watched.pid)
        samples.append((at, rss, cpu))
        print(f"  {at:7.0f} s: RSS {rss:6.1f} MB, CPU {cpu:7.1f} s, {len(churn)} other member(s)",
              flush=True)
        # No member comes or goes in the minute of the broker's restart: a
        # commit refused then would have a partition read twice.
        near_restart = abs(at - seconds / 2) < 60
        if at >= minute * 60 and not near_restart:
            minute = int(at // 60) + 1
            # A member joins, and the one before it leaves: two rebalances
            # a minute beside the watched member.
            churn.append(member(args.bootstrap, topic, group, f"m{minute}", workdir))
            if len(churn) > 1:
                reports.append(stop(churn.pop(0)))
        if not restarted and at >= seconds / 2:
            restarted = True
            env = dict(os.environ, KAFKA_PORT=args.bootstrap.split(":")[1])
            subprocess.run([os.path.join(ROOT, "scripts", "local-kafka"), "stop"], env=env,
                           check=True, capture_output=True)
            time.sleep(5)
            subprocess.run([os.path.join(ROOT, "scripts", "local-kafka"), "start"], env=env,
                           check=True, capture_output=True)
            print(f"  {time.monotonic() - started:7.0f} s: broker restarted", flush=True)
    truth = [m.groups() for m in map(TRUTH.match, producer.stdout.read().splitlines()) if m]
    sent = sum(int(t[2]) for t in truth)
    for proc in churn:
        reports.append(stop(proc))
    # The watched member reads the rest once it is alone; then its metrics
    # and its report must agree.
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        seen = scrape(metrics)
        if seen["lag"] == 0 and seen["packets"] == seen["ages"]:
            time.sleep(3)
            if scrape(metrics) == seen:
                break
        time.sleep(1)
    final = watched_report = None
    final = scrape(metrics)
    watched_report = stop(watched)
    reports.append(watched_report)
    counted = sum(r["packets"] for r in reports)

    with open(os.path.join(args.out, "soak.csv"), "w") as f:
        f.write("seconds,rss_mb,cpu_s\n")
        for at, rss, cpu in samples:
            f.write(f"{at:.0f},{rss:.2f},{cpu:.2f}\n")
    settled = [rss for at, rss, _ in samples if 180 <= at < 240]
    last = [rss for _, rss, _ in samples[-3:]]
    growth = statistics.median(last) - statistics.median(settled or last)
    cpu_rate = (samples[-1][2] - samples[0][2]) / (samples[-1][0] - samples[0][0])
    print(f"written {sent:,} packets ({count:,} drawn, 3 sources), counted by {len(reports)} "
          f"runs: {counted:,}; the watched member {watched_report['packets']:,}, its metrics "
          f"{final['packets']:,.0f} (ages {final['ages']:,.0f}); peak RSS "
          f"{max(r for _, r, _ in samples):.1f} MB, growth after minute 3 {growth:+.2f} MB, "
          f"CPU {cpu_rate:.3f} of a core")
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(8, 3))
        ax.plot([at / 60 for at, _, _ in samples], [rss for _, rss, _ in samples])
        ax.set_xlabel("minutes")
        ax.set_ylabel("RSS MB")
        ax.set_title(f"packet-consumer, {args.rate:,} packets/s, members churning every minute")
        ax.set_ylim(bottom=0)
        fig.tight_layout()
        fig.savefig(os.path.join(args.out, "soak-rss.png"), dpi=100)
        print(f"plot: {os.path.join(args.out, 'soak-rss.png')}")
    except ImportError:
        print("no plot: matplotlib is not installed")
    checks = [("counts add up to the packets written", counted == sent, f"{counted} of {sent}"),
              ("metrics agree with the report",
               final["packets"] == watched_report["packets"] == final["ages"],
               f"{final['packets']:.0f}, {watched_report['packets']}, {final['ages']:.0f}"),
              ("memory after the first minutes grows by less than 2 MB", growth < 2,
               f"{growth:+.2f} MB")]
    return 0 if report_bars(checks) else 1


if __name__ == "__main__":
    sys.exit(main())
