"""--metrics-config: TLS and basic authentication for the metrics address,
in the web configuration format of Prometheus's own exporters. A good file
serves over TLS to the users it names and to no one else; a wrong one is
refused at start-up with one line that says what is wrong."""

import base64
import ssl
import subprocess
import urllib.error
import urllib.request

import pytest

from support.brokers import create_topic, suite_port
from support.processes import program, unique
from support.runs import consumer, started

METRICS = f"127.0.0.1:{suite_port(89)}"
PASSWORD = "scrape-s3cret"
# bcrypt of PASSWORD, as `htpasswd -nB prometheus` writes it.
HASH = "$2b$10$pbnQfOI2rcS6AKAP0AHMvuDRhIJfPLcBlDTVvGu6C0NBwk9ZdgLjC"


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1, its key, and a second key
    that does not match it."""
    folder = tmp_path_factory.mktemp("tls")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(folder / "metrics.key"), "-out", str(folder / "metrics.crt")],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "genrsa", "-out", str(folder / "other.key"), "2048"],
                   check=True, capture_output=True)
    return folder


def scrape(path="/metrics", user=None, password=None, tls=None):
    """The status and body of a GET; `tls`: the certificate to trust."""
    scheme = "https" if tls else "http"
    request = urllib.request.Request(f"{scheme}://{METRICS}{path}")
    if user is not None:
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        request.add_header("Authorization", f"Basic {token}")
    context = ssl.create_default_context(cafile=str(tls)) if tls else None
    try:
        with urllib.request.urlopen(request, timeout=5, context=context) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def test_tls_with_users_serves_them_and_no_one_else(procs, broker, certificate):
    config = certificate / "web.yml"
    # Files relative to the configuration's own folder.
    config.write_text("tls_server_config:\n  cert_file: metrics.crt\n  key_file: metrics.key\n"
                      f"basic_auth_users:\n  prometheus: {HASH}\n")
    topic = create_topic(broker, unique("tls"))
    run = started(consumer(procs, broker, topic, unique("g"), "--metrics", METRICS,
                           "--metrics-config", str(config)), topic)
    crt = certificate / "metrics.crt"
    # 200 connections that never start their handshake hold up no one.
    import socket
    import time
    host, port = METRICS.split(":")
    idle = [socket.create_connection((host, int(port)), timeout=5) for _ in range(200)]
    try:
        began = time.monotonic()
        status, body = scrape(user="prometheus", password=PASSWORD, tls=crt)
        assert time.monotonic() - began < 1
    finally:
        for s in idle:
            s.close()
    assert status == 200 and "packet_consumer_packets_total" in body
    # Again, from the remembered header, and the other paths alike.
    assert scrape("/status.json", "prometheus", PASSWORD, tls=crt)[0] == 200
    assert scrape("/", "prometheus", PASSWORD, tls=crt)[0] == 200
    for user, password in [(None, None), ("prometheus", "wrong"), ("nobody", PASSWORD),
                           ("prometheus", PASSWORD + "x")]:
        status, _ = scrape(user=user, password=password, tls=crt)
        assert status == 401, (user, password)
    # Plain HTTP to the TLS port is no request.
    with pytest.raises((urllib.error.URLError, ConnectionError)):
        urllib.request.urlopen(f"http://{METRICS}/metrics", timeout=5).read()
    assert run.stop() == 0


def test_users_without_tls_and_tls_without_users(procs, broker, certificate):
    topic = create_topic(broker, unique("parts"))
    for text, tls, user in [
            (f"basic_auth_users:\n  prometheus: {HASH}\n", None, "prometheus"),
            (f"tls_server_config:\n  cert_file: {certificate}/metrics.crt\n"
             f"  key_file: {certificate}/metrics.key\n", certificate / "metrics.crt", None)]:
        config = certificate / "part.yml"
        config.write_text(text)
        run = started(consumer(procs, broker, topic, unique("g"), "--metrics", METRICS,
                               "--metrics-config", str(config)), topic)
        assert scrape(user=user, password=PASSWORD, tls=tls)[0] == 200
        if user:
            assert scrape(tls=tls)[0] == 401
        assert run.stop() == 0


@pytest.mark.parametrize("text, error", [
    ("tls_server_config: [", "web.yml: "),
    ("tls_server_config:\n  cert_file: metrics.crt\n", "tls_server_config needs cert_file and key_file"),
    ("tls_server_config:\n  cert_file: missing.crt\n  key_file: metrics.key\n",
     "cannot use the certificate "),
    ("tls_server_config:\n  cert_file: metrics.crt\n  key_file: other.key\n",
     "key values mismatch"),
    ("tls_server_config:\n  cert_file: metrics.crt\n  key_file: metrics.key\n  ciphers: x\n",
     "unknown key tls_server_config.ciphers"),
    ("basic_auth_users:\n  prometheus: plain-password\n", "the password of prometheus is not a bcrypt hash"),
    ("basic_auth: {}\n", "unknown key basic_auth"),
], ids=["not-yaml", "no-key", "no-cert-file", "key-mismatch", "unknown-tls-key", "not-bcrypt",
        "unknown-key"])
def test_a_wrong_configuration_refuses_the_start(certificate, text, error):
    config = certificate / "web.yml"
    config.write_text(text)
    r = subprocess.run([program("packet-consumer"), "--port", str(suite_port(97)),
                        "--metrics", METRICS, "--metrics-config", str(config)],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"Cannot serve metrics on {METRICS}: "), lines
    assert error in lines[0], lines[0]
    assert "plain-password" not in lines[0]
