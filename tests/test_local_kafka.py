"""scripts/local-kafka, and Debian's librdkafka (through kcat) as a group
consumer of the broker it runs."""

import os
import subprocess

from conftest import create_topic, local_kafka, produce, suite_port, unique


def test_start_twice_status_stop_twice(tmp_path):
    port, d = suite_port(10), str(tmp_path)
    try:
        first = local_kafka("start", port, d)
        assert f"broker running on 127.0.0.1:{port}" in first.stdout
        again = local_kafka("start", port, d)
        assert "already running" in again.stdout
        assert local_kafka("status", port, d).returncode == 0
        assert os.path.exists(os.path.join(d, str(port), "server.log"))
        assert first.stderr == "" and again.stderr == ""  # the log stays in its file
    finally:
        stopped = local_kafka("stop", port, d)
    assert "stopped" in stopped.stdout
    assert local_kafka("status", port, d, check=False).returncode == 1
    assert "no broker running" in local_kafka("stop", port, d).stdout


def test_two_brokers_on_two_ports(tmp_path):
    d, ports = str(tmp_path), (suite_port(20), suite_port(24))
    try:
        for port in ports:
            local_kafka("start", port, d)
        for port in ports:
            assert local_kafka("status", port, d).returncode == 0
    finally:
        for port in ports:
            local_kafka("stop", port, d, check=False)


def test_debian_librdkafka_consumes_in_a_group(broker):
    topic = create_topic(broker, unique("kcat"))
    produce(broker, topic, [b"one", b"two", b"three"])
    r = subprocess.run(["kcat", "-b", broker, "-G", unique("kcat-group"),
                        "-o", "beginning", "-e", "-q", topic],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["one", "two", "three"]
