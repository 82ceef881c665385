"""--metrics against a real Prometheus server (Debian's prometheus), started
by the test on ports of the suite's own and scraping every second: what it
stores is what the run counted. And the alerting rules shipped beside the
manual page, under promtool's own rule tests."""

import json
import os
import pty
import re
import signal
import socket
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from support.brokers import create_topic, produce, suite_port
from support.metrics import metrics_now
from support.processes import ROOT, program, unique
from support.runs import consumer, drained, packets, produce_stamped, started

PROMETHEUS_PORT = suite_port(84)
METRICS_PORT = suite_port(85)
METRICS = f"127.0.0.1:{METRICS_PORT}"
TAKEN_PORT = suite_port(86)  # held by the test, for the program to find in use

@pytest.fixture
def prometheus(tmp_path):
    """A Prometheus server scraping METRICS every second; its query URL."""
    config = tmp_path / "prometheus.yml"
    config.write_text(f"""
global: {{scrape_interval: 1s, evaluation_interval: 1s}}
scrape_configs:
  - job_name: packet-consumer
    static_configs: [{{targets: ["{METRICS}"]}}]
""")
    log = open(tmp_path / "prometheus.log", "w")
    server = subprocess.Popen(
        ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
         f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{PROMETHEUS_PORT}"
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                with urllib.request.urlopen(base + "/-/ready", timeout=2) as r:
                    if r.status == 200:
                        break
            except OSError:
                pass
            assert server.poll() is None, (tmp_path / "prometheus.log").read_text()[-2000:]
            assert time.monotonic() < deadline, "prometheus not ready after 60 s"
            time.sleep(0.2)
        yield base
    finally:
        server.terminate()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        log.close()


def query(base, expr):
    """The value of an instant query with one result, or None."""
    url = base + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=5) as r:
        result = json.load(r)["data"]["result"]
    return float(result[0]["value"][1]) if result else None


def until(base, expr, expected, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        got = query(base, expr)
        if got == expected or time.monotonic() > deadline:
            return got
        time.sleep(0.5)


def test_prometheus_stores_what_the_run_counted(procs, broker, prometheus, tmp_path):
    topic, group = unique("metrics"), unique("g")
    create_topic(broker, topic, partitions=2)
    run = started(consumer(procs, broker, topic, group, "--check-sequence",
                           "--metrics", METRICS, "--report-json", str(tmp_path / "r.json")),
                  topic, 2)
    # 3,000 values with every 97th lost, stamped two minutes ago and earlier,
    # then 100 stamped now: once both partitions are read to their end the
    # watermark passes them all, so the losses are counted while the run
    # goes on.
    now = int(time.time() * 1000)
    lost = {i for i in range(3000) if i % 97 == 50}
    old = [i for i in range(3000) if i not in lost]
    produce_stamped(broker, topic, old, lambda i: now - 180_000 + i * 20)
    produce_stamped(broker, topic, range(3000, 3100), lambda i: now)
    sent = len(old) + 100
    assert until(prometheus, "sum(packet_consumer_packets_total)", sent) == sent
    assert until(prometheus, "sum(packet_consumer_message_age_seconds_count)", sent) == sent
    assert until(prometheus, "sum(packet_consumer_sequence_missing)", len(lost)) == len(lost)
    assert query(prometheus, "sum(packet_consumer_sequence_packets_total)") == sent
    assert query(prometheus, 'packet_consumer_rebalances_total{kind="assigned"}') == 1
    assert query(prometheus, "sum(packet_consumer_lag_messages)") == 0
    assert query(prometheus, 'packet_consumer_build_info{version="1.0.0"}') == 1
    # Every metric has its help.
    with urllib.request.urlopen(f"http://{METRICS}/metrics", timeout=5) as r:
        text = r.read().decode()
    names = {line.split()[2] for line in text.splitlines() if line.startswith("# TYPE ")}
    helps = {line.split()[2] for line in text.splitlines() if line.startswith("# HELP ")}
    assert names == helps and len(names) >= 14, sorted(names)
    assert run.stop() == 0
    with open(tmp_path / "r.json") as f:
        report = json.load(f)
    assert report["packets"] == sent
    assert report["sequence"]["totals"]["missing"] == len(lost)


def scrape(address=METRICS):
    return metrics_now(address)


@pytest.mark.parametrize("commit_interval", ["1", "0"], ids=["commits-as-it-goes", "no-commits"])
def test_every_metric_agrees_with_the_runs_report(procs, broker, tmp_path, commit_interval):
    # Partitions of different counts, two with junk, read to the end: each
    # partition's packets and lag, the undecodable, the bytes, the errors
    # and the commits by result, scraped once everything was read, are what
    # the run's report says (its commits: those made while it ran).
    topic, group = unique("agree"), unique("g")
    create_topic(broker, topic, partitions=3)
    for partition, (good, junk) in enumerate([(300, 0), (500, 7), (200, 3)]):
        produce(broker, topic, packets(good, seed=partition) + [b"\x03"] * junk, partition)
    path = tmp_path / "r.json"
    run_started = time.time()
    run = started(consumer(procs, broker, topic, group, "--metrics", METRICS,
                           "--report-json", str(path), "--commit-interval", commit_interval),
                  topic, 3)
    drained(run)
    if commit_interval != "0":
        deadline = time.monotonic() + 10
        while scrape()[("packet_consumer_commits_total", (("result", "succeeded"),))] < 1:
            assert time.monotonic() < deadline, "no commit while the run went on"
            time.sleep(0.2)
    seen = scrape()
    with urllib.request.urlopen(f"http://{METRICS}/metrics", timeout=5) as r:
        served = {line.split()[2] for line in r.read().decode().splitlines()
                  if line.startswith("# TYPE ")}
    assert run.stop() == 0
    # doc/metrics.md lists exactly what is served (the sequence metrics
    # come with --check-sequence, which this run has not, and the group's
    # with its account).
    with open(os.path.join(ROOT, "doc", "metrics.md")) as f:
        listed = set(re.findall(r"^\| `((?:packet_consumer|process)_\w+)` \|", f.read(), re.M))
    assert served == {name for name in listed
                      if "_sequence_" not in name and "_group_" not in name}, (
        sorted(served ^ listed))
    report = json.loads(path.read_text())
    for p in report["partitions"]:
        labels = (("partition", str(p["partition"])), ("topic", topic))
        assert seen[("packet_consumer_packets_total", labels)] == p["packets"], p
        assert seen[("packet_consumer_lag_messages", labels)] == p["lag"] == 0, p
        assert seen[("packet_consumer_partition_end_offset", labels)] == p["endOffset"] > 0, p
    assert seen[("packet_consumer_undecodable_packets_total", ())] == report["undecodable"] == 10
    assert sum(v for (name, _), v in seen.items()
               if name == "packet_consumer_payload_bytes_total") == report["flow"]["payloadBytes"]
    for p in report["partitions"]:
        labels = (("partition", str(p["partition"])), ("topic", topic))
        assert seen[("packet_consumer_payload_bytes_total", labels)] > 0
    assert seen[("packet_consumer_errors_total", ())] == report["errors"]["count"] == 0
    succeeded = seen[("packet_consumer_commits_total", (("result", "succeeded"),))]
    failed = seen[("packet_consumer_commits_total", (("result", "failed"),))]
    assert failed == 0 and (succeeded >= 1) == (commit_interval != "0"), (succeeded, failed)
    assert report["committed"] is True
    # The process's own, as Prometheus's client libraries name them.
    assert abs(seen[("process_start_time_seconds", ())] - run_started) < 30
    assert seen[("process_resident_memory_bytes", ())] > 1e6
    assert 0 < seen[("process_open_fds", ())] < seen[("process_max_fds", ())]
    assert seen[("process_cpu_seconds_total", ())] >= 0


def hostile(kind, address):
    """Connections to address that a metrics server must not wait on: each
    kind's sockets (kept open by the caller), and a function that goes on
    with them while the test scrapes."""
    host, port = address.split(":")
    count = {"idle": 200, "slow": 200, "idle-and-slow": 400, "garbage": 50,
             "flood": 1500}[kind]
    sockets = []
    for _ in range(count):
        s = socket.create_connection((host, int(port)), timeout=5)
        sockets.append(s)
    if kind == "garbage":
        for i, s in enumerate(sockets):
            s.sendall(os.urandom(64) if i % 2 else b"GET /" + b"a" * 100_000)
    def trickle():
        if kind in ("slow", "idle-and-slow"):
            for s in sockets[:200]:
                try:
                    s.send(b"G")
                except OSError:
                    pass
    return sockets, trickle


@pytest.mark.parametrize("kind", ["idle", "slow", "idle-and-slow", "garbage", "flood"])
def test_a_scrape_answers_within_a_second_whatever_other_clients_do(procs, broker, kind):
    # Clients that send nothing, headers a byte a second, garbage or a line
    # too long, or more connections than the server keeps: a scrape beside
    # them answers within a second, twice over.
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    topic = create_topic(broker, unique("hostile"))
    run = started(consumer(procs, broker, topic, unique("g"), "--metrics", METRICS), topic)
    sockets, trickle = hostile(kind, METRICS)
    try:
        for _ in range(2):
            trickle()
            began = time.monotonic()
            seen = scrape()
            took = time.monotonic() - began
            assert took < 1, (kind, took)
            assert ("packet_consumer_packets_total", (("partition", "0"), ("topic", topic))) in seen
            time.sleep(1)
    finally:
        for s in sockets:
            s.close()
    assert run.stop() == 0


def test_the_metrics_server_refuses_what_it_does_not_serve(procs, broker):
    topic = create_topic(broker, unique("refuses"))
    run = started(consumer(procs, broker, topic, unique("g"), "--metrics", METRICS), topic)
    host, port = METRICS.split(":")
    for request, status in [(b"PUT /metrics HTTP/1.1\r\n\r\n", b"405"),
                            (b"DELETE /metrics HTTP/1.1\r\n\r\n", b"405"),
                            (b"GET /../../etc/passwd HTTP/1.1\r\n\r\n", b"404"),
                            (b"GET /nothing HTTP/1.1\r\n\r\n", b"404"),
                            (b"garbage\r\n\r\n", b"400"),
                            (b"GET /" + b"x" * 10_000 + b" HTTP/1.1\r\n\r\n", b"431"),
                            (b"HEAD /metrics HTTP/1.0\r\n\r\n", b"200")]:
        with socket.create_connection((host, int(port)), timeout=5) as s:
            s.sendall(request)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        assert answer.split(b" ")[1] == status, (request[:40], answer[:100])
        if request.startswith(b"HEAD"):
            assert answer.endswith(b"\r\n\r\n"), answer[-100:]
    assert run.stop() == 0


def test_a_metrics_port_in_use_is_a_start_up_failure(broker):
    host, port = broker.split(":")
    address = f"127.0.0.1:{TAKEN_PORT}"
    with socket.socket() as taken:
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", TAKEN_PORT))
        taken.listen()
        r = subprocess.run([program("packet-consumer"), "--ip", host, "--port", port,
                            "--topic", unique("t"), "--metrics", address],
                           capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    errors = r.stderr.splitlines()
    assert len(errors) == 1 and errors[0].startswith(f"Cannot serve metrics on {address}: ")
    assert "Got assigned" not in r.stdout


def test_with_metrics_the_program_ends_right_after_its_report(broker):
    # The metrics server's listening thread waits for a connection up to two
    # seconds at a time, from the moment the server starts (just before the
    # first line): a run stopped half a second in must not be held to the
    # end of that wait. Standard output is a terminal, so that each line
    # comes as it is written.
    host, port = broker.split(":")
    topic = unique("t")
    create_topic(broker, topic, partitions=1)
    leader, follower = pty.openpty()
    run = subprocess.Popen([program("packet-consumer"), "--ip", host, "--port", port,
                            "--topic", topic, "--groupID", unique("g"), "--metrics", METRICS],
                           stdout=follower, stderr=subprocess.DEVNULL)
    os.close(follower)
    text, report = b"", None
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the program has closed the terminal
            break
        if not chunk:
            break
        if not text:
            time.sleep(0.5)
            run.send_signal(signal.SIGTERM)
        text += chunk
        if report is None and b"Packets to second : " in text:
            report = time.monotonic()
    os.close(leader)
    run.wait(timeout=30)
    ended = time.monotonic()
    assert report is not None and b"Terminated by SIGTERM" in text, text.decode()
    assert ended - report < 0.5


def test_the_alerting_rules_fire_on_their_cases_and_not_on_clean_ones():
    r = subprocess.run(["promtool", "test", "rules", "packet-consumer.rules.test.yml"],
                       cwd=os.path.join(ROOT, "tests", "alerts"), capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
