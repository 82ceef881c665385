"""The consumer's command line, run as a user runs it: help, version and
parse errors end the process before anything else happens."""

import subprocess

import pytest

from support.processes import program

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
                 "--ip", "--port", "--topic", "--groupID", "--exit-at-end", "--count",
                 "--duration", "--start", "--report-json", "--check-sequence",
                 "--sequence-key", "--ssc-modulus", "--status-interval",
                 "--commit-interval", "--options-file", "--lateness", "--account",
                 "--account-topic"):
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


# --- extra client properties ------------------------------------------------

def test_extra_properties_follow_the_banner_in_order_with_secrets_hidden(tmp_path):
    props = tmp_path / "client.properties"
    props.write_text("# a comment\n\nssl.key.pem=-----BEGIN KEY\nfetch.wait.max.ms=50\n")
    r = run("-F", str(props), "-X", "sasl.username=me", "-X", "sasl.password=hunter2",
            "-X", "ssl.key.password=k=ey", "-X", "client.id=check")
    assert r.returncode == 0, r.stderr
    assert r.stdout == DEFAULTS + ("ssl.key.pem : ***\nfetch.wait.max.ms : 50\n"
                                   "sasl.username : ***\nsasl.password : ***\n"
                                   "ssl.key.password : ***\nclient.id : check\n")


def test_a_property_file_with_crlf_line_endings(tmp_path):
    props = tmp_path / "client.properties"
    props.write_bytes(b"# written on Windows\r\n\r\nclient.id=check\r\nfetch.wait.max.ms=50\r\n")
    r = run("-F", str(props))
    assert r.returncode == 0, r.stderr
    assert r.stdout == DEFAULTS + "client.id : check\nfetch.wait.max.ms : 50\n"


@pytest.mark.parametrize("name, set_by", [
    ("metadata.broker.list", "--ip and --port"),
    ("bootstrap.servers", "--ip and --port"),
    ("group.id", "--groupID"),
    ("auto.offset.reset", "packet-consumer itself"),
    ("enable.auto.offset.store", "packet-consumer itself"),
    ("enable.auto.commit", "packet-consumer itself"),
])
def test_the_programs_own_properties_cannot_be_overridden(tmp_path, name, set_by):
    props = tmp_path / "client.properties"
    props.write_text(f"client.id=x\n{name}=secret-value\n")
    for args, where in ((["-X", f"{name}=secret-value"], "-X"),
                        (["-F", str(props)], f"-F {props}, line 2")):
        r = run(*args)
        assert r.returncode == 1
        assert r.stdout == ""
        assert r.stderr.startswith(f"error: {where}: the client property {name} is set by "
                                   f"{set_by}"), r.stderr
        assert len(r.stderr.splitlines()) == 1 and "secret-value" not in r.stderr


@pytest.mark.parametrize("content, args, error", [
    (None, ["-X", "sasl.password"], "error: -X: expected NAME=VALUE"),
    (None, ["-X", "=hunter2"], "error: -X: expected NAME=VALUE"),
    ("client.id=x\n\nsasl.password hunter2\n", ["-F"], "error: -F {file}, line 3: expected NAME=VALUE"),
    (None, ["-F"], "error: -F {file}: cannot read the file"),
], ids=["no-equals", "no-name", "malformed-line", "missing-file"])
def test_malformed_properties_are_command_line_errors(tmp_path, content, args, error):
    file = tmp_path / "client.properties"
    if content is not None:
        file.write_text(content)
    if args == ["-F"]:
        args = ["-F", str(file)]
    r = run(*args)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == error.format(file=file) + "\n"


# --- an options file --------------------------------------------------------

def test_an_options_file_gives_one_argument_a_line_spaces_and_all(tmp_path):
    options = tmp_path / "chain.args"
    options.write_text("# the chain's check\n--groupID\nchain check\n\n--topic\r\nS22 topic\n"
                       "-X\nclient.id=a b\n")
    r = run("--port", "9093", "--options-file", str(options), "--ip", "10.0.0.5")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("groupID : chain check\nkafkaIp : 10.0.0.5\nkafkaPort : 9093\n"
                        "topic : S22 topic\nclient.id : a b\n")


@pytest.mark.parametrize("content, error", [
    (None, "error: --options-file {file}: cannot read the file"),
    ("--options-file\n{file}\n", "PARSE ERROR:"),   # one inside another
    ("--count\n", "PARSE ERROR:"),                   # an option without its value
], ids=["missing", "nested", "no-value"])
def test_a_bad_options_file_is_a_command_line_error(tmp_path, content, error):
    options = tmp_path / "chain.args"
    if content is not None:
        options.write_text(content.format(file=options))
    r = run("--options-file", str(options))
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith(error.format(file=options)), r.stderr

