"""The group's figures while its members run: each member keeps its account
in the group's account topic and merges every member's, so every member
states the whole group's figures (packet_consumer_group_sequence_*, the
status line, the report's "group"). Against the producer's truth: no scrape
of any member ever states more missing than was lost, and within the
lateness, the commit interval and 3 s of the last packet every member
states the truth."""

import os
import signal
import time

import pytest
from confluent_kafka.admin import AdminClient

from support.brokers import committed, create_topic, fresh_brokers, local_kafka, suite_port
from support.metrics import metrics_now
from support.processes import BUILD, unique
from support.reports import report, sequence_figures
from support.runs import consumer, producing, truth_of

METRICS = [f"127.0.0.1:{suite_port(n)}" for n in (91, 92, 93)]
SERIES = {"missing": "group_sequence_missing", "pending": "group_sequence_pending",
          "late": "group_sequence_late",
          "duplicated": "group_sequence_duplicated_total",
          "reordered": "group_sequence_reordered_total",
          "restarts": "group_sequence_restarts_total"}
STATED = ("missing", "duplicated", "reordered", "restarts")
# The commit interval (the accounts are published with each commit), and
# the bound after the last packet: lateness + interval + 3 s.
LATENESS, INTERVAL = 5, 5
BOUND = LATENESS + INTERVAL + 3
FAULTS = ["--telescopes", "2", "--drop", "0.002", "--duplicate", "0.001", "--reorder", "0.001",
          "--restart-every", "15000"]


def accountTopicName(group):
    """The account topic's name for a group id of letters, digits and '-'."""
    return "packet-consumer-account." + group


def group_live(address):
    """The group's figures of each source at `address` now, and its members."""
    sources, members = {}, None
    for (name, labels), value in metrics_now(address).items():
        label = dict(labels)
        if name == "packet_consumer_group_members":
            members = int(value)
        for figure, series in SERIES.items():
            if name == "packet_consumer_" + series:
                key = (int(label["telescope"]), int(label["subtype"]))
                sources.setdefault(key, {})[figure] = int(value)
    return sources, members


def stated(sources):
    return {key: {f: one[f] for f in STATED} for key, one in sources.items()}


def joined(members):
    """Waits until the group has settled on `count` members: each holds a
    share and the last assignment is some seconds old."""
    for member in members:
        member.wait_for("Got assigned: ", timeout=60)
    time.sleep(8)


@pytest.mark.parametrize("count", [1, 2, 3])
def test_every_members_group_figures_are_never_above_the_truth_and_soon_are_it(
        procs, broker, tmp_path, count):
    topic, group = unique("group-live"), unique("g")
    create_topic(broker, topic, 6)
    paths = [tmp_path / f"m{i}.json" for i in range(count)]
    members = [consumer(procs, broker, topic, group, "--check-sequence",
                        "--metrics", METRICS[i], "--report-json", str(paths[i]))
               for i in range(count)]
    joined(members)
    producer = producing(broker, topic, "--count", "40000", "--rate", "4000",
                         "--partitioning", "sticky", "--chunk", "100", *FAULTS)
    scrapes = []
    while producer.poll() is None:
        scrapes.append([group_live(a)[0] for a in METRICS[:count]])
        time.sleep(1)
    truth = truth_of(producer)
    began, final = time.monotonic(), None
    while time.monotonic() - began < BOUND + 5:
        now = [group_live(a) for a in METRICS[:count]]
        scrapes.append([sources for sources, _ in now])
        if all(stated(sources) == stated(truth) and not any(s["pending"] for s in sources.values())
               and members == count for sources, members in now):
            final = time.monotonic() - began
            break
        time.sleep(0.5)
    assert final is not None and final <= BOUND, (final, scrapes[-1], truth)
    print(f"{count} member(s): the group's figures final {final:.1f} s after the last packet")
    assert len(scrapes) >= 5
    for scrape in scrapes:
        for sources in scrape:
            for key, one in sources.items():
                for figure in STATED:
                    assert one[figure] <= truth[key][figure], (key, figure, one, truth[key])
    for member in members:
        assert member.stop() == 0
    for path in paths:
        data = report(path)
        assert sequence_figures(data["group"]) == truth, data["group"]
        assert data["group"]["totals"]["pending"] == 0
    assert sum(t["missing"] for t in truth.values()) > 0


def test_a_member_killed_mid_stream_leaves_the_survivors_group_figures_true(
        procs, broker, tmp_path):
    # A member SIGKILLed mid-stream: what it counted after its last account
    # is lost with it, and read again by the survivor from the positions
    # committed with that account. Lined up by offsets, the survivor's group
    # figures are the producer's truth soon after the last packet, and the
    # member gone stays no member of the group.
    topic, group = unique("group-killed"), unique("g")
    create_topic(broker, topic, 6)
    session = ["-X", "session.timeout.ms=6000", "-X", "heartbeat.interval.ms=500"]
    path = tmp_path / "survivor.json"
    victim = consumer(procs, broker, topic, group, "--check-sequence", *session)
    survivor = consumer(procs, broker, topic, group, "--check-sequence", *session,
                        "--metrics", METRICS[0], "--report-json", str(path))
    joined([victim, survivor])
    producer = producing(broker, topic, "--count", "40000", "--rate", "4000",
                         "--partitioning", "sticky", "--chunk", "100", *FAULTS)
    time.sleep(5)
    victim.p.send_signal(signal.SIGKILL)
    assert victim.finish() == -signal.SIGKILL
    truth = truth_of(producer)
    began, final, now = time.monotonic(), None, None
    while time.monotonic() - began < BOUND + 10:
        now = group_live(METRICS[0])
        sources, members = now
        if stated(sources) == stated(truth) and \
                not any(s["pending"] for s in sources.values()) and members == 1:
            final = time.monotonic() - began
            break
        time.sleep(0.5)
    assert final is not None, (now, truth)
    print(f"the survivor's group figures final {final:.1f} s after the last packet")
    assert survivor.stop() == 0
    data = report(path)
    assert sequence_figures(data["group"]) == truth, data["group"]


def account_records(broker, group):
    """Every record of the group's account topic, as JSON."""
    import json
    from confluent_kafka import Consumer, TopicPartition
    c = Consumer({"bootstrap.servers": broker, "group.id": unique("reader"),
                  "enable.partition.eof": True, "enable.auto.commit": False})
    try:
        c.assign([TopicPartition(accountTopicName(group), 0, 0)])
        records = []
        while True:
            message = c.poll(30)
            assert message is not None, "no end of the account topic within 30 s"
            if message.error():
                assert message.error().code() == message.error()._PARTITION_EOF, message.error()
                return records
            records.append(json.loads(message.value()))
    finally:
        c.close()


def test_an_account_grown_to_its_bound_goes_before_the_commit_interval(
        procs, broker, tmp_path):
    # The producer's nine sources share one counter, so a range of values
    # holds a packet or two: 1,000,000 packets end about 480,000 ranges.
    # With a commit interval of an hour, or none, an account still goes,
    # with a commit, once 200,000 ranges have ended (the next once the one
    # before is answered), and the group's figures at the stop are the
    # member's own.
    topic = unique("group-bound")
    producer = producing(broker, topic, "--count", "1000000", "--partitions", "4")
    assert producer.wait(timeout=120) == 0, producer.communicate()[1]
    for interval in ("3600", "0"):
        group = unique("g")
        path = tmp_path / f"run-{interval}.json"
        member = consumer(procs, broker, topic, group, "--check-sequence", "-e",
                          "--commit-interval", interval, "--report-json", str(path))
        assert member.finish(120) == 0, member.describe("exit")
        records = account_records(broker, group)
        early = [r for r in records if r["complete"] and not r["final"] and r["sources"]]
        assert len(early) >= 1, (interval, [(r["number"], r["complete"], r["final"])
                                            for r in records])
        data = report(path)
        assert data["group"]["totals"] == data["sequence"]["totals"], data["group"]
        assert data["group"]["exact"] is True


def test_without_the_account_no_topic_is_made_and_no_group_figures_are_stated(
        procs, broker, tmp_path):
    topic, group = unique("group-off"), unique("g")
    create_topic(broker, topic, 2)
    path = tmp_path / "run.json"
    member = consumer(procs, broker, topic, group, "--check-sequence", "--account", "off",
                      "--metrics", METRICS[0], "--report-json", str(path))
    member.wait_for("Got assigned: ", timeout=60)
    producer = producing(broker, topic, "--count", "2000", "--rate", "2000", *FAULTS)
    truth_of(producer)
    time.sleep(2)
    sources, members = group_live(METRICS[0])
    assert sources == {} and members is None
    assert member.stop() == 0
    data = report(path)
    assert "group" not in data
    topics = AdminClient({"bootstrap.servers": broker}).list_topics(timeout=10).topics
    assert not any(name.startswith("packet-consumer-account.") and group in name
                   for name in topics)


ACL_PORT = suite_port(46)
ADMIN, CHECKER = ("admin", "admin-pw-1"), ("checker", "Ch3ck-pw-42")


def sasl(user):
    return {"security.protocol": "SASL_PLAINTEXT", "sasl.mechanisms": "PLAIN",
            "sasl.username": user[0], "sasl.password": user[1]}


def x_options(user):
    """The client properties of sasl(user) as -X options."""
    return [arg for name, value in sasl(user).items() for arg in ("-X", f"{name}={value}")]


@pytest.fixture(scope="module")
def acl_broker():
    env = {"KAFKA_SASL_USERS": f"{ADMIN[0]}:{ADMIN[1]},{CHECKER[0]}:{CHECKER[1]}",
           "KAFKA_ACLS": "1"}
    kafka_dir = os.path.join(BUILD, "test-kafka-acls")
    try:
        yield fresh_brokers(ACL_PORT, kafka_dir, env=env)
    finally:
        local_kafka("stop", ACL_PORT, kafka_dir, check=False, env=env)


def test_a_member_denied_the_account_topic_says_so_and_states_its_own_figures(
        procs, acl_broker, tmp_path):
    # The member may read its topic and use its group, and nothing more:
    # the account topic cannot be made.
    from confluent_kafka.admin import (AclBinding, AclOperation, AclPermissionType,
                                       ResourcePatternType, ResourceType)
    topic, group = unique("group-denied"), unique("g")
    create_topic(acl_broker, topic, 2, client=sasl(ADMIN))
    grants = [AclBinding(kind, name, ResourcePatternType.LITERAL, f"User:{CHECKER[0]}", "*",
                         operation, AclPermissionType.ALLOW)
              for kind, name, operation in ((ResourceType.TOPIC, topic, AclOperation.READ),
                                            (ResourceType.TOPIC, topic, AclOperation.DESCRIBE),
                                            (ResourceType.GROUP, group, AclOperation.READ))]
    admin = AdminClient({"bootstrap.servers": acl_broker, **sasl(ADMIN)})
    for done in admin.create_acls(grants).values():
        done.result(timeout=30)
    truth = truth_of(producing(acl_broker, topic, "--count", "3000", *FAULTS,
                               *x_options(ADMIN)))
    path = tmp_path / "run.json"
    member = consumer(procs, acl_broker, topic, group, "--check-sequence", "-e",
                      "--report-json", str(path), *x_options(CHECKER))
    assert member.finish(60) == 0, member.describe("exit")
    account = accountTopicName(group)
    said = [line for line in member.err if line.startswith("Cannot keep the group's account")]
    assert len(said) == 1, member.err
    assert said[0].startswith(f"Cannot keep the group's account in topic {account}: ")
    assert said[0].endswith("; the sequence figures are this member's own")
    assert CHECKER[1] not in "\n".join(member.out + member.err)
    data = report(path)
    assert set(data["group"]) == {"problem"}
    assert sequence_figures(data["sequence"]) == truth


def test_a_group_started_at_the_end_and_stopped_mid_stream_counts_nothing_missing(
        procs, broker, tmp_path):
    # Nothing lost, one by one over six partitions: the first member starts
    # at the ends (taken at slightly different moments), the second joins
    # it and goes on from its commits, and both stop by --duration while
    # the stream goes on. What lies before the group's start and after its
    # stop is not missing in the group's figures either.
    topic, group = unique("group-edges"), unique("g")
    create_topic(broker, topic, 6)
    producer = producing(broker, topic, "--count", "60000", "--rate", "3000",
                         "--telescopes", "2", "--partitioning", "round-robin")
    time.sleep(2)
    paths = [tmp_path / "a.json", tmp_path / "b.json"]
    options = [["--start", "end", "--duration", "15"], ["--duration", "12"]]
    members = []
    for i in range(2):
        members.append(consumer(procs, broker, topic, group, "--check-sequence",
                                "--fail-on", "missing", "--metrics", METRICS[i],
                                "--report-json", str(paths[i]), *options[i]))
        members[-1].wait_for("Got assigned: ", timeout=60)
    scrapes = []
    while all(member.p.poll() is None for member in members):
        try:
            scrapes.append(group_live(METRICS[0])[0])
        except OSError:
            break
        time.sleep(0.5)
    for member in members:
        assert member.finish(30) == 0, member.describe("exit")
    producer.terminate()
    producer.communicate(timeout=60)
    assert len(scrapes) >= 5
    assert all(one["missing"] == 0 for sources in scrapes for one in sources.values())
    for path in paths:
        data = report(path)
        assert data["stop"]["by"] == "duration"
        assert data["group"]["totals"]["missing"] == 0, data["group"]
        assert data["group"]["totals"]["packets"] > 1000


def test_a_run_whose_read_grant_is_taken_ends_on_it_and_reports_the_groups_commits(
        procs, acl_broker, tmp_path):
    # The member's grant to read its topic is taken while a run that stops
    # by itself goes on mid-stream, its grant to describe it is left: the
    # fetch's authorization error lasts and ends the run, the final commit
    # is refused as well, and the report states as committed what the group
    # holds, read back, of the commits made as the run went on.
    from confluent_kafka.admin import (AclBinding, AclBindingFilter, AclOperation,
                                       AclPermissionType, ResourcePatternType, ResourceType)
    topic, group = unique("grant-taken"), unique("g")
    create_topic(acl_broker, topic, 2, client=sasl(ADMIN))

    def grant(kind, name, operation):
        return AclBinding(kind, name, ResourcePatternType.LITERAL, f"User:{CHECKER[0]}", "*",
                          operation, AclPermissionType.ALLOW)
    admin = AdminClient({"bootstrap.servers": acl_broker, **sasl(ADMIN)})
    grants = [grant(ResourceType.TOPIC, topic, AclOperation.READ),
              grant(ResourceType.TOPIC, topic, AclOperation.DESCRIBE),
              grant(ResourceType.GROUP, group, AclOperation.READ)]
    for done in admin.create_acls(grants).values():
        done.result(timeout=30)
    producer = producing(acl_broker, topic, "--count", "100000", "--rate", "5000",
                         *x_options(ADMIN))
    path = tmp_path / "run.json"
    member = consumer(procs, acl_broker, topic, group, "--commit-interval", "1",
                      "--duration", "120", "--report-json", str(path), *x_options(CHECKER))
    try:
        member.wait_for("Tot Packets : 10000", timeout=60)
        read = grants[0]
        taken = AclBindingFilter(read.restype, read.name, read.resource_pattern_type,
                                 read.principal, read.host, read.operation,
                                 read.permission_type)
        for done in admin.delete_acls([taken]).values():
            assert len(done.result(timeout=30)) == 1
        assert member.finish(60) == 1, member.describe("exit")
    finally:
        producer.terminate()
        producer.communicate(timeout=60)
    stopped = [line for line in member.err if line.startswith("Stopped: ")]
    assert len(stopped) == 1 and "authorization" in stopped[0].lower(), member.err
    data = report(path)
    assert (data["stop"]["by"], data["exitStatus"]) == ("error", 1)
    assert data["committed"] is False
    held = committed(acl_broker, group, topic, 2, client=sasl(ADMIN))
    assert sum(held) > 0, held
    for one in data["partitions"]:
        p = one["partition"]
        assert one["committed"] == one["groupCommitted"] == held[p], (one, held)
        assert one["lastOffset"] + 1 >= held[p]
