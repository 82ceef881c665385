"""Installing packet-consumer: cmake --install puts the program and its
README in place, and scripts/package builds a Debian package whose
unpacked program runs."""

import glob
import os
import subprocess

from conftest import BUILD, ROOT


def test_cmake_install_puts_the_program_and_its_readme(tmp_path):
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(tmp_path)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert os.access(tmp_path / "bin" / "packet-consumer", os.X_OK)
    assert (tmp_path / "share" / "doc" / "packet-consumer" / "README.md").read_text() == \
        open(os.path.join(ROOT, "README.md")).read()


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
    subprocess.run(["dpkg-deb", "-x", debs[0], str(tmp_path)], check=True)
    program = tmp_path / "usr" / "bin" / "packet-consumer"
    help_text = subprocess.run([str(program), "--help"], capture_output=True, text=True,
                               timeout=10)
    assert help_text.returncode == 0
    assert "Usage Description WIP" in help_text.stdout and "-X" in help_text.stdout
