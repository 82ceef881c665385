"""The consumer's command line, run as a user runs it: help, version and
parse errors end the process before anything else happens."""

import subprocess

import pytest

from conftest import program

DEFAULTS = ("groupID : AvroTestGroup\nkafkaIp : 127.0.0.1\n"
            "kafkaPort : 9092\ntopic : S22_TOPIC_PROCESSED\n")


def run(*args):
    return subprocess.run([program("configurator-driver"), *args],
                          capture_output=True, text=True, timeout=10)


@pytest.mark.parametrize("switch", ["--help", "-h"])
def test_help_prints_usage_and_exits_0(switch):
    r = run(switch)
    assert r.returncode == 0
    for text in ("Usage Description WIP",
                 "Kafka Server IP address", "[127.0.0.1 | 192.168.1.10 ...]",
                 "Kafka IP port", "[9092 | 9090 ...]",
                 "Kafka topic to read from", "[S22_topic | C11_topic |...]",
                 "The consumer group ID", "[AvroTestGroup | ...]",
                 "--ip", "--port", "--topic", "--groupID"):
        assert text in r.stdout, text
    assert DEFAULTS not in r.stdout


def test_version_prints_1_and_exits_0():
    r = run("--version")
    assert r.returncode == 0
    assert r.stdout == f"\n{program('configurator-driver')}  version: 1\n\n"


@pytest.mark.parametrize("args", [
    ["--bogus", "x"],             # matches no option
    ["stray"],                    # an unlabelled argument
    ["--port"],                   # an option without its value
    ["--topic", "a", "--topic", "b"],  # an option given twice
], ids=["unknown", "unlabelled", "no-value", "twice"])
def test_parse_errors_exit_1_with_nothing_on_stdout(args):
    r = run(*args)
    assert r.returncode == 1
    assert "PARSE ERROR:" in r.stderr
    assert r.stdout == ""


def test_double_hyphen_ignores_the_labelled_arguments_after_it():
    r = run("--port", "9090", "--", "--topic", "ignored", "--bogus")
    assert r.returncode == 0, r.stderr
    assert r.stdout == DEFAULTS.replace("9092", "9090")


def test_values_are_stored_verbatim():
    r = run("--groupID", "g", "--ip", "10.0.0.5", "--port", "abc",
            "--topic", "C11_topic")
    assert r.returncode == 0
    assert r.stdout == ("groupID : g\nkafkaIp : 10.0.0.5\n"
                        "kafkaPort : abc\ntopic : C11_topic\n")
