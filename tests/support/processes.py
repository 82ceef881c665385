"""Where the built programs are, and a program driven as a user drives it:
a subprocess whose output lines are awaited, never slept on."""

import os
import queue
import signal
import subprocess
import threading
import time
import uuid

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build")


def program(name):
    for path in (os.path.join(BUILD, name), os.path.join(BUILD, "tests", name)):
        if os.path.exists(path):
            return path
    pytest.fail(f"{name} is not built: run scripts/test (or cmake --build build)")


class Proc:
    """A running program with its standard output and error read line by
    line in the background."""

    def __init__(self, argv, **kwargs):
        self.argv = argv
        self.spawned = time.monotonic()
        self.interrupted = self.exited = None
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True,
                                  stdin=subprocess.DEVNULL, **kwargs)
        self.out, self.err = [], []
        self.out_times = []  # when each standard-output line arrived
        self._lines = queue.Queue()
        self._readers = [threading.Thread(target=self._read, args=(s, l, tag), daemon=True)
                         for s, l, tag in ((self.p.stdout, self.out, "out"),
                                           (self.p.stderr, self.err, "err"))]
        for r in self._readers:
            r.start()

    def _read(self, stream, lines, tag):
        for line in stream:
            line = line.rstrip("\n")
            if tag == "out":
                self.out_times.append(time.monotonic())
            lines.append(line)
            if tag == "out":
                self._lines.put((line, self.out_times[-1]))
        if tag == "out":
            self._lines.put(None)

    def wait_for(self, predicate, timeout=30, after=None):
        """The next standard-output line (after those already waited for)
        that satisfies predicate (a string means: the line starts with it)
        and, if `after` is given, arrived after that time.monotonic()."""
        if isinstance(predicate, str):
            prefix = predicate
            predicate = lambda line: line.startswith(prefix)  # noqa: E731
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                line = self._lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                if left <= 0:
                    raise AssertionError(self.describe(f"timed out after {timeout}s"))
                continue
            if line is None:
                self._lines.put(None)
                raise AssertionError(self.describe("output ended"))
            line, arrived = line
            if predicate(line) and (after is None or arrived > after):
                return line

    def next_lines(self, n, timeout=30):
        """The next n standard-output lines, whatever they say."""
        return [self.wait_for(lambda _line: True, timeout) for _ in range(n)]

    def interrupt(self):
        self.interrupted = time.monotonic()
        self.p.send_signal(signal.SIGINT)

    def time_of(self, line):
        """When the first standard-output line equal to `line` arrived."""
        return self.out_times[self.out.index(line)]

    def finish(self, timeout=30):
        """Waits for the exit; the exit status (negative: killed by a signal)."""
        try:
            code = self.p.wait(timeout=timeout)
            self.exited = time.monotonic()
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            raise AssertionError(self.describe(f"did not exit within {timeout}s"))
        for r in self._readers:
            r.join(timeout=5)
        return code

    def stop(self, timeout=30):
        """Ctrl-C, then the exit status."""
        self.interrupt()
        return self.finish(timeout)

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()

    def describe(self, what):
        return (f"{' '.join(self.argv)}: {what}\n--- stdout (last 40) ---\n"
                + "\n".join(self.out[-40:]) + "\n--- stderr (last 20) ---\n"
                + "\n".join(self.err[-20:]))


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:10]}"
