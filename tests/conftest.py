"""The pytest suites' fixtures: programs started and killed, and the
suite's own broker. What the tests share besides is in support/."""

import pytest

from support.brokers import TEST_KAFKA_PORT, fresh_brokers, local_kafka
from support.processes import Proc


@pytest.fixture
def procs():
    """Starts programs with Proc(...) and kills whatever is left at the end."""
    started = []

    def start(argv, **kwargs):
        proc = Proc(argv, **kwargs)
        started.append(proc)
        return proc

    yield start
    for proc in started:
        proc.kill()


@pytest.fixture(scope="session")
def broker():
    """host:port of the suite's own broker, started fresh for the session."""
    try:
        yield fresh_brokers(TEST_KAFKA_PORT)
    finally:
        local_kafka("stop", TEST_KAFKA_PORT, check=False)
