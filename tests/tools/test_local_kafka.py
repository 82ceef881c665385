"""scripts/local-kafka, and Debian's librdkafka (through kcat) as a group
consumer of the broker it runs."""

import os
import subprocess

from support.brokers import create_topic, local_kafka, produce, suite_port
from support.processes import unique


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


def test_a_cluster_start_that_fails_part_way_leaves_nothing_running(tmp_path):
    """The third node's port is taken: the start fails naming it, and the
    two nodes it had already started are stopped again."""
    import socket
    d, port = str(tmp_path), suite_port(70)
    taken = socket.socket()
    try:
        taken.bind(("127.0.0.1", port + 4))
        taken.listen()
        r = local_kafka("start", port, d, check=False, nodes=3)
        assert r.returncode == 1
        assert f"port {port + 4} is in use" in r.stderr
        for node_port in (port, port + 2):
            assert not os.path.exists(os.path.join(d, str(node_port), "pid"))
            with socket.socket() as probe:
                assert probe.connect_ex(("127.0.0.1", node_port)) != 0, node_port
    finally:
        taken.close()
        local_kafka("stop", port, d, check=False, nodes=3)


def test_a_cluster_is_remembered_by_start_status_and_stop(tmp_path):
    """After a start of three nodes, the commands without KAFKA_NODES act on
    all three: a killed node is started again, status asks all of them and
    stop stops them all."""
    import signal
    import socket
    d, port = str(tmp_path), suite_port(70)
    ports = (port, port + 2, port + 4)
    try:
        local_kafka("start", port, d, nodes=3)
        settings = os.path.join(d, str(port), "cluster.settings")
        assert oct(os.stat(settings).st_mode & 0o777) == "0o600"
        pid_file = os.path.join(d, str(ports[1]), "pid")
        with open(pid_file) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        # A killed JVM lives on for a moment while it is torn down: the
        # start finds it running, then gone. A short sleep stands in for it.
        dying = subprocess.Popen(["sleep", "1.5"])
        with open(pid_file, "w") as f:
            f.write(str(dying.pid))
        again = local_kafka("start", port, d, nodes=None)
        dying.wait()
        assert "cluster of 3 nodes running" in again.stdout, again.stdout
        status = local_kafka("status", port, d, nodes=None)
        assert [f"127.0.0.1:{p}" in status.stdout for p in ports] == [True] * 3
    finally:
        stopped = local_kafka("stop", port, d, check=False, nodes=None)
        local_kafka("stop", port, d, check=False, nodes=3)  # whatever that left
    assert stopped.stdout.count("stopped") == 3, stopped.stdout
    for node_port in ports:
        with socket.socket() as probe:
            assert probe.connect_ex(("127.0.0.1", node_port)) != 0, node_port


def test_an_extra_listener_that_cannot_be_made_is_refused(tmp_path):
    d, port = str(tmp_path), suite_port(10)
    for env, says in [
        ({"KAFKA_EXTRA_LISTENER": "127.0.0.1"}, "KAFKA_EXTRA_LISTENER must be ADDRESS:OFFSET"),
        ({"KAFKA_EXTRA_LISTENER": "host:8"}, "KAFKA_EXTRA_LISTENER must be ADDRESS:OFFSET"),
        ({"KAFKA_EXTRA_LISTENER": "127.0.0.1:8", "KAFKA_SASL_USERS": "a:b"},
         "KAFKA_EXTRA_LISTENER is a plain listener"),
    ]:
        r = local_kafka("start", port, d, check=False, env=env)
        assert r.returncode != 0 and says in r.stderr, (env, r.stderr)
        assert not os.path.exists(os.path.join(d, str(port), "pid"))
