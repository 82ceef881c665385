"""The consumers' own network for the chaos run, and the faults made on it.

The consumers run in a network namespace of the test's own. Its one link
to this host is a pair of taps joined through two VDE switches with a
wirefilter between them, on a /30 of the benchmarking range (198.18.0.0/15)
that no route of the host uses. The nodes listen there on a listener of
their own (local-kafka's KAFKA_EXTRA_LISTENER), so that the producer, the
test's admin calls and the nodes' own traffic never cross the link. Faults
are made on that link alone:

- a cut of one node or of all: nftables in the namespace drops both
  directions of those nodes' ports;
- loss: a share of those packets dropped at random (nftables numgen);
- delay with jitter: the wirefilter holds every frame for a time drawn in
  a range (the kernel here has no netem).

Everything is undone by close(), which the fixture calls also when the run
fails: the namespace and its rules go, the switches and the wirefilter end,
their taps with them. What a run killed outright left behind, the next one
undoes before it starts."""

import ipaddress
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

TABLE = "chaos"


def run(argv, timeout=20, stdin=None):
    """A command that must succeed; its failure says what it printed."""
    done = subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} exited {done.returncode}: "
                           f"{(done.stderr or done.stdout).strip()}")
    return done.stdout


def free_subnet():
    """A /30 of 198.18.0.0/15 that no route of this host reaches, but the
    default one."""
    routes = json.loads(run(["ip", "-j", "-4", "route", "show", "table", "all"]))
    used = []
    for route in routes:
        dst = route.get("dst", "default")
        if dst != "default":
            used.append(ipaddress.ip_network(dst if "/" in dst else dst + "/32",
                                             strict=False))
    for candidate in ipaddress.ip_network("198.18.0.0/15").subnets(new_prefix=30):
        if candidate.network_address.packed[2] < 80:
            continue  # leave the start of the range to others
        if not any(candidate.overlaps(u) for u in used):
            return candidate
    raise RuntimeError("no /30 of 198.18.0.0/15 is free of the host's routes")


PREFIX = "pcchaos"  # the namespace, and its folder in the temporary one


class ChaosNetwork:
    """The network of the process `pid` (this one by default)."""

    def __init__(self, pid=None):
        pid = os.getpid() if pid is None else pid
        self.namespace = f"{PREFIX}{pid}"
        self.host_tap, self.inner_tap = f"pcc{pid}h", f"pcc{pid}n"
        self.dir = os.path.join(tempfile.gettempdir(), self.namespace)
        self.host_address = self.inner_address = None
        self._namespace_made = False

    @staticmethod
    def undo_stale():
        """Undoes the networks of runs whose process is gone."""
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        for line in listed.splitlines():
            name = line.split()[0] if line.strip() else ""
            pid = name[len(PREFIX):]
            if name.startswith(PREFIX) and pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
                stale = ChaosNetwork(int(pid))
                stale._namespace_made = True
                stale.close()

    # -- making and undoing it ------------------------------------------
    def start(self):
        """Builds the link; raises RuntimeError with the failing step's
        reason where this machine cannot."""
        self.undo_stale()
        os.makedirs(self.dir, exist_ok=True)
        subnet = free_subnet()
        host, inner = list(subnet.hosts())
        self.host_address, self.inner_address = str(host), str(inner)
        run(["ip", "netns", "add", self.namespace])
        self._namespace_made = True
        self._inside(["ip", "link", "set", "lo", "up"])
        run(["vde_switch", "-d", "-s", self._path("host.sw"), "-t", self.host_tap,
             "-p", self._path("host.pid")])
        self._inside(["vde_switch", "-d", "-s", self._path("inner.sw"), "-t", self.inner_tap,
                      "-p", self._path("inner.pid")])
        self._wait_for_tap([], self.host_tap)
        self._wait_for_tap(["ip", "netns", "exec", self.namespace], self.inner_tap)
        run(["ip", "addr", "add", f"{host}/30", "dev", self.host_tap])
        run(["ip", "link", "set", self.host_tap, "up"])
        self._inside(["ip", "addr", "add", f"{inner}/30", "dev", self.inner_tap])
        self._inside(["ip", "link", "set", self.inner_tap, "up"])
        run(["wirefilter", "-v", f"{self._path('host.sw')}:{self._path('inner.sw')}",
             "-M", self._path("wf.mgmt"), "--daemon", "-p", self._path("wf.pid")])
        self._wait_for(lambda: os.path.exists(self._path("wf.mgmt")), "the wirefilter")
        self._inside(["nft", "-f", "-"], stdin=(
            f"table inet {TABLE} {{\n"
            "  chain out { type filter hook output priority 0; }\n"
            "  chain in { type filter hook input priority 0; }\n"
            "}\n"))
        self._wirefilter("delay 0")

    def close(self):
        for name in ("wf.pid", "inner.pid", "host.pid"):
            try:
                with open(self._path(name)) as f:
                    os.kill(int(f.read()), signal.SIGTERM)
            except (OSError, ValueError):
                pass
        if self._namespace_made:
            subprocess.run(["ip", "netns", "del", self.namespace], capture_output=True)
        subprocess.run(["ip", "link", "del", self.host_tap], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- using it --------------------------------------------------------
    def command(self, argv):
        """argv run inside the namespace: the pid is the program's own."""
        return ["ip", "netns", "exec", self.namespace, *argv]

    def cut(self, ports):
        """Drops every packet to and from these ports of the nodes."""
        for port in ports:
            self._rule("out", f"tcp dport {port} drop")
            self._rule("in", f"tcp sport {port} drop")

    def lose(self, ports, percent):
        """Drops `percent` % of the packets to and from these ports, at
        random."""
        listed = "{ " + ", ".join(map(str, ports)) + " }"
        self._rule("out", f"tcp dport {listed} numgen random mod 100 < {percent} drop")
        self._rule("in", f"tcp sport {listed} numgen random mod 100 < {percent} drop")

    def delay(self, ms, jitter_ms):
        """Holds every frame, both ways, ms +/- jitter_ms."""
        self._wirefilter(f"delay {ms}+{jitter_ms}")

    def heal(self):
        """No cut, no loss, no delay."""
        self._inside(["nft", "flush", "chain", "inet", TABLE, "out"])
        self._inside(["nft", "flush", "chain", "inet", TABLE, "in"])
        self._wirefilter("delay 0")

    # -- the steps -------------------------------------------------------
    def _path(self, name):
        return os.path.join(self.dir, name)

    def _inside(self, argv, stdin=None):
        return run(self.command(argv), stdin=stdin)

    def _rule(self, chain, rule):
        self._inside(["nft", f"add rule inet {TABLE} {chain} {rule}"])

    def _wait_for(self, ready, what, seconds=10):
        deadline = time.monotonic() + seconds
        while not ready():
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what} did not come up within {seconds} s")
            time.sleep(0.1)

    def _wait_for_tap(self, prefix, tap):
        self._wait_for(lambda: subprocess.run([*prefix, "ip", "link", "show", tap],
                                              capture_output=True).returncode == 0,
                       f"the tap {tap}")

    def _wirefilter(self, line):
        """One command on the wirefilter's management socket, which answers
        "1000 Success" or an error code."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self._path("wf.mgmt"))
            answer = b""
            while not answer.endswith(b"$ "):
                answer += s.recv(4096)  # the banner, up to the prompt
            s.sendall(line.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"$ "):
                answer += s.recv(4096)
        if b"1000 Success" not in answer:
            raise RuntimeError(f"the wirefilter refused {line!r}: {answer.decode().strip()}")
