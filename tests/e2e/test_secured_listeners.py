"""packet-consumer against brokers whose client listener requires SASL/PLAIN
or TLS, reached with extra client properties (-X, -F): packets are counted
with the right credentials, the wrong ones give error notifications and
still a report, and no password shows in any output."""

import os
import subprocess

import pytest

from support.brokers import create_topic, fresh_brokers, local_kafka, produce, suite_port
from support.processes import BUILD, ROOT, program, unique
from support.runs import drained, packets, report_lines

SASL_PORT, TLS_PORT = suite_port(60), suite_port(64)
KAFKA_DIR = os.path.join(BUILD, "test-kafka-secured")
BROKER_ACCOUNT, USER, PASSWORD = "admin:admin-pw-1", "checker", "Ch3ck-pw-42"
TLS_PASSWORD = "store-pw-7"


@pytest.fixture(scope="module")
def sasl_broker():
    env = {"KAFKA_SASL_USERS": f"{BROKER_ACCOUNT},{USER}:{PASSWORD}"}
    try:
        yield fresh_brokers(SASL_PORT, KAFKA_DIR, env=env)
    finally:
        local_kafka("stop", SASL_PORT, KAFKA_DIR, check=False, env=env)


def make_ca(folder, name):
    key, pem = os.path.join(folder, f"{name}.key"), os.path.join(folder, f"{name}.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", pem, "-days", "2", "-subj", f"/CN={name}"],
                   check=True, capture_output=True)
    return key, pem


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    """A certificate authority, a broker certificate it signed for
    127.0.0.1 in a PKCS12 keystore, a second authority that signed nothing,
    and a broker with a TLS listener that uses them."""
    d = str(tmp_path_factory.mktemp("tls"))
    ca_key, ca = make_ca(d, "test-ca")
    _, other_ca = make_ca(d, "other-ca")
    key, csr, cert = (os.path.join(d, n) for n in ("broker.key", "broker.csr", "broker.pem"))
    ext, keystore = os.path.join(d, "ext.cnf"), os.path.join(d, "broker.p12")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    for argv in (["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                  "-out", csr, "-subj", "/CN=localhost"],
                 ["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                  "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext],
                 ["openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-out", keystore,
                  "-name", "broker", "-passout", f"pass:{TLS_PASSWORD}"]):
        subprocess.run(argv, check=True, capture_output=True)
    env = {"KAFKA_TLS_KEYSTORE": keystore, "KAFKA_TLS_CA": ca, "KAFKA_TLS_PASSWORD": TLS_PASSWORD}
    try:
        yield fresh_brokers(TLS_PORT, KAFKA_DIR, env=env), ca, other_ca
    finally:
        local_kafka("stop", TLS_PORT, KAFKA_DIR, check=False, env=env)


def sasl(user, password):
    return {"security.protocol": "SASL_PLAINTEXT", "sasl.mechanisms": "PLAIN",
            "sasl.username": user, "sasl.password": password}


def property_args(properties, how, tmp_path, line_end="\n"):
    """The client properties as -X options, or as an -F file (readable by
    its owner only) with lines ending in line_end."""
    if how == "-X":
        return [arg for name, value in properties.items() for arg in ("-X", f"{name}={value}")]
    file = tmp_path / "client.properties"
    file.write_text("# the checker's account" + line_end
                    + "".join(f"{n}={v}{line_end}" for n, v in properties.items()))
    file.chmod(0o600)
    return ["-F", str(file)]


def run_consumer(procs, bootstrap, topic, properties, how, tmp_path):
    """packet-consumer with the client properties given as -X options or
    in an -F file."""
    host, port = bootstrap.split(":")
    args = property_args(properties, how, tmp_path)
    return procs([program("packet-consumer"), "--ip", host, "--port", port,
                  "--topic", topic, "--groupID", unique("g"), *args])


def assert_no_secret(proc, *secrets):
    for line in proc.out + proc.err:
        for secret in secrets:
            assert secret not in line, proc.describe("a secret in the output")


@pytest.mark.parametrize("how", ["-X", "-F"])
def test_sasl_plain_with_the_right_password_counts_packets(procs, sasl_broker, tmp_path, how):
    admin = sasl(*BROKER_ACCOUNT.split(":"))
    topic = create_topic(sasl_broker, unique("sasl"), client=admin)
    produce(sasl_broker, topic, packets(300), client=admin)
    p = run_consumer(procs, sasl_broker, topic, sasl(USER, PASSWORD), how, tmp_path)
    p.wait_for("Primo ricevuto", timeout=60)
    drained(p)
    assert p.stop() == 0
    assert report_lines(p)[1] == 300
    if how == "-X":
        assert "sasl.password : ***" in p.out
    assert_no_secret(p, PASSWORD)


@pytest.mark.parametrize("how", ["-X", "-F"])
def test_the_producer_writes_to_the_sasl_listener_with_the_same_properties(
        procs, sasl_broker, tmp_path, how):
    import sys
    topic = unique("sasl-produce")
    properties = sasl(USER, PASSWORD)
    args = property_args(properties, how, tmp_path, line_end="\r\n")
    r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "s22-produce"),
                        "--bootstrap", sasl_broker, "--topic", topic, "--partitions", "1",
                        "--count", "500", "--size", "small", *args],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert PASSWORD not in r.stdout + r.stderr
    p = run_consumer(procs, sasl_broker, topic, properties, "-F", tmp_path)
    p.wait_for("Primo ricevuto", timeout=60)
    drained(p)
    assert p.stop() == 0
    assert report_lines(p)[1] == 500


def test_sasl_plain_with_a_wrong_password_reports_and_counts_nothing(procs, sasl_broker,
                                                                     tmp_path):
    admin = sasl(*BROKER_ACCOUNT.split(":"))
    topic = create_topic(sasl_broker, unique("sasl"), client=admin)
    produce(sasl_broker, topic, packets(10), client=admin)
    p = run_consumer(procs, sasl_broker, topic, sasl(USER, "Wr0ng-pw-99"), "-X", tmp_path)
    line = p.wait_for("[+] Received error notification: ", timeout=60)
    assert "Authentication" in line, line
    assert p.stop() == 0
    assert report_lines(p)[1] == 0
    assert_no_secret(p, "Wr0ng-pw-99", PASSWORD)


@pytest.mark.parametrize("stop", [["-e"], ["-c", "10"], ["--duration", "5"]],
                         ids=["exit-at-end", "count", "duration"])
def test_a_stop_condition_without_sasl_against_a_sasl_listener_fails_the_run(sasl_broker,
                                                                              stop):
    # The connection is made, the client speaks plain Kafka to a SASL
    # listener, which closes it: no broker ever answers.
    host, port = sasl_broker.split(":")
    r = subprocess.run([program("packet-consumer"), "--ip", host, "--port", port, *stop,
                        "--connect-timeout", "3"], capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 1
    assert any(line.startswith("Stopped: no broker reachable (") for line in
               r.stderr.splitlines()), r.stderr


def test_tls_with_the_authority_reads_packets_and_a_wrong_one_is_refused(procs, tls, tmp_path):
    bootstrap, ca, other_ca = tls
    client = {"security.protocol": "SSL", "ssl.ca.location": ca}
    topic = create_topic(bootstrap, unique("tls"), client=client)
    produce(bootstrap, topic, packets(200), client=client)
    p = run_consumer(procs, bootstrap, topic, client, "-X", tmp_path)
    p.wait_for("Primo ricevuto", timeout=60)
    drained(p)
    assert p.stop() == 0
    assert report_lines(p)[1] == 200

    refused = run_consumer(procs, bootstrap, topic,
                           {"security.protocol": "SSL", "ssl.ca.location": other_ca},
                           "-X", tmp_path)
    line = refused.wait_for("[+] Received error notification: ", timeout=60)
    assert line == "[+] Received error notification: Local: SSL error", line
    assert refused.stop() == 0
    # Standard error is read to its end once the program has exited.
    assert any("certificate verify failed" in err for err in refused.err), refused.err
    assert report_lines(refused)[1] == 0
