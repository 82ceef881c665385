"""Installing packet-consumer: cmake --install puts the program, its manual
page and the documentation for an installed user in place, and
scripts/package builds a Debian package that lintian passes clean and whose
unpacked program and manual page work."""

import glob
import gzip
import os
import re
import shutil
import subprocess

import pytest

from support.processes import BUILD, ROOT, program


def test_cmake_install_puts_the_program_its_manual_and_its_documentation(tmp_path):
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(tmp_path)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert os.access(tmp_path / "bin" / "packet-consumer", os.X_OK)
    assert os.access(tmp_path / "bin" / "packet-report", os.X_OK)
    assert {p.name for p in (tmp_path / "share" / "packet-consumer").iterdir()} == {
        "run-report.schema.json", "merge-report.schema.json", "status.schema.json"}
    doc = tmp_path / "share" / "doc" / "packet-consumer"
    readme = (doc / "README.md").read_text()
    # Written for an installed user: the command on PATH, no build paths.
    assert "man packet-consumer" in readme
    assert "build/" not in readme and "scripts/" not in readme
    assert {p.name for p in doc.iterdir()} == {"README.md", "metrics.md", "packet-consumer.rules.yml",
                                               "copyright", "changelog.gz"}
    for name in ("packet-consumer", "packet-report"):
        with gzip.open(tmp_path / "share" / "man" / "man1" / f"{name}.1.gz") as page:
            assert page.read() == open(os.path.join(ROOT, "doc", f"{name}.1"), "rb").read()


def help_options(name="packet-consumer"):
    """Every option --help names, long and short."""
    text = subprocess.run([program(name), "--help"], capture_output=True,
                          text=True, timeout=10).stdout
    names = set()
    for line in text.splitlines():
        if re.match(r"\s+-", line):
            names.update(re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", line.split("<")[0]
                                    + " " + " ".join(re.findall(r",\s+(--?[\w-]+)", line))))
    return names


@pytest.mark.parametrize("name, least", [("packet-consumer", 20), ("packet-report", 3)])
def test_the_manual_page_renders_cleanly_and_names_every_option(name, least):
    r = subprocess.run(["man", "--warnings", "-l", os.path.join(ROOT, "doc", f"{name}.1")],
                       capture_output=True, text=True, timeout=30,
                       env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_STDERR="1"))
    assert r.returncode == 0 and r.stderr == "", r.stderr
    page = r.stdout.replace("\u2010", "-")  # the hyphens of words broken across lines
    names = help_options(name)
    assert len(names) >= least, names
    for name in sorted(names):
        assert re.search(rf"(?<![\w-]){re.escape(name)}(?![\w-])", page), name


def test_the_debian_package_unpacks_to_a_program_that_runs(tmp_path):
    r = subprocess.run([os.path.join(ROOT, "scripts", "package")],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = glob.glob(os.path.join(BUILD, "packet-consumer_*_*.deb"))
    assert len(debs) == 1, debs
    fields = subprocess.run(["dpkg-deb", "-f", debs[0], "Package", "Version", "Depends"],
                            capture_output=True, text=True, check=True).stdout
    assert "Package: packet-consumer" in fields
    assert "librdkafka++1" in fields, fields
    # The metrics' TLS links OpenSSL itself: the package says so.
    assert "libssl3" in fields, fields
    subprocess.run(["dpkg-deb", "-x", debs[0], str(tmp_path)], check=True)
    program = tmp_path / "usr" / "bin" / "packet-consumer"
    help_text = subprocess.run([str(program), "--help"], capture_output=True, text=True,
                               timeout=10)
    assert help_text.returncode == 0
    assert "Usage Description WIP" in help_text.stdout and "-X" in help_text.stdout
    # The manual page as man finds it in the package's tree.
    page = subprocess.run(["man", "-M", str(tmp_path / "usr" / "share" / "man"),
                           "packet-consumer"], capture_output=True, text=True, timeout=30,
                          env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
    assert page.returncode == 0
    assert "count, decode and time the S22 packets" in " ".join(page.stdout.split())
    merge = subprocess.run([str(tmp_path / "usr" / "bin" / "packet-report"), "--help"],
                           capture_output=True, text=True, timeout=10)
    assert merge.returncode == 0 and "--json" in merge.stdout
    page = subprocess.run(["man", "-M", str(tmp_path / "usr" / "share" / "man"),
                           "packet-report"], capture_output=True, text=True, timeout=30,
                          env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
    assert page.returncode == 0 and "merge" in page.stdout
    # The package's version is the project's.
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        version = re.search(r"VERSION (\d+\.\d+\.\d+)", f.read().split("project(")[1]).group(1)
    assert f"Version: {version}" in fields
    serves_metrics_over_tls(program, tmp_path)


def serves_metrics_over_tls(program, folder):
    """The program as the package installs it serves its metrics over TLS,
    with the libraries its Depends name: a run against a port where no
    broker listens, scraped once."""
    import ssl
    import urllib.request
    from support.brokers import suite_port
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(folder / "m.key"), "-out", str(folder / "m.crt")],
                   check=True, capture_output=True)
    (folder / "web.yml").write_text("tls_server_config: {cert_file: m.crt, key_file: m.key}\n")
    address = f"127.0.0.1:{suite_port(90)}"
    run = subprocess.Popen([str(program), "--port", str(suite_port(97)), "--metrics", address,
                            "--metrics-config", str(folder / "web.yml")],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert run.stdout.readline().startswith("Starting cosumer")
        context = ssl.create_default_context(cafile=str(folder / "m.crt"))
        with urllib.request.urlopen(f"https://{address}/metrics", timeout=10,
                                    context=context) as r:
            assert r.status == 200 and b"packet_consumer_build_info" in r.read()
    finally:
        run.terminate()
        run.wait(timeout=30)


def test_lintian_passes_the_package_with_no_error_or_warning():
    debs = glob.glob(os.path.join(BUILD, "packet-consumer_*_*.deb"))
    if len(debs) != 1:
        pytest.skip("the package test builds the package first")
    r = subprocess.run(["lintian", "--no-tag-display-limit", debs[0]], capture_output=True,
                       text=True, timeout=300)
    tags = [line for line in r.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert r.returncode == 0 and tags == [], r.stdout + r.stderr


def test_the_service_template_verifies_is_hardened_and_stops_the_run_with_sigterm(tmp_path):
    unit = os.path.join(ROOT, "systemd", "packet-consumer@.service")
    with open(unit) as f:
        text = f.read()
    assert "KillSignal=SIGTERM" in text
    assert "RestartPreventExitStatus=2" in text
    # Options one argument a line, spaces kept; each instance's own state.
    assert "LoadCredential=args:/etc/packet-consumer/%i.args" in text
    assert "ExecStart=/usr/bin/packet-consumer --options-file %d/args" in text
    assert "StateDirectory=packet-consumer/%i" in text
    assert "WorkingDirectory=/var/lib/packet-consumer/%i" in text
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd is not installed")
    # As installed, but for where the program is: verify checks that it
    # can be run. An instance's name, as systemctl would start it.
    instance = tmp_path / "packet-consumer@check.service"
    instance.write_text(text.replace("/usr/bin/packet-consumer", program("packet-consumer")))
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", str(instance)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr
    # Its exposure, as systemd rates it, below 2.0 (1.1 as written).
    r = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=20",
                        str(instance)], capture_output=True, text=True, timeout=60)
    level = re.search(r"Overall exposure level for \S+: (\d+\.\d)", r.stdout)
    assert r.returncode == 0 and level and float(level.group(1)) < 2.0, r.stdout[-2000:]
