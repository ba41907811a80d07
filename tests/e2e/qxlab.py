"""A small lab for end-to-end tests: network namespaces joined by veth
links, quarx-host running in a router namespace, and a test controller that
speaks the command channel and owns the CPU port as a UDP wire.

Everything lives in namespaces the test creates itself and is removed again
in tearDown. Addresses come from the documentation ranges only.
"""
import ctypes
import os
import select
import socket
import struct
import subprocess
import threading
import time
import unittest
import uuid

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scapytool.py")
BUILD = os.environ.get("QUARX_BUILD", os.path.join(ROOT, "build"))
HOST_BIN = os.path.join(BUILD, "host", "quarx-host")

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def sh(*cmd, check=True, capture=False, timeout=30):
    r = subprocess.run(cmd, check=False, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {r.stderr.strip()}")
    return r.stdout if capture else r


class inns:
    """Run the enclosed code (socket creation, scapy) inside namespace ns;
    only the calling thread switches."""

    def __init__(self, ns):
        self.ns = ns

    def __enter__(self):
        self.back = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open(f"/var/run/netns/{self.ns}", os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns failed")
        finally:
            os.close(fd)

    def __exit__(self, *exc):
        _libc.setns(self.back, CLONE_NEWNET)
        os.close(self.back)


class Controller:
    """The controller side of one session: reads the greeting and every
    report line in a thread, sends command lines."""

    def __init__(self, ns, port=9080):
        with inns(ns):
            self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.srv.bind(("127.0.0.1", port))
            self.srv.listen(1)
        self.lines = []
        self.lock = threading.Lock()
        self.conn = None
        # Cleared, the reader stops reading (a controller that stalls).
        self.reading = threading.Event()
        self.reading.set()

    def accept(self, timeout=10):
        self.srv.settimeout(timeout)
        self.conn, _ = self.srv.accept()
        self.srv.close()
        threading.Thread(target=self._reader, daemon=True).start()
        self.wait_for(lambda l: l == "nomore", timeout)

    def _reader(self):
        buf = b""
        while True:
            self.reading.wait()
            try:
                data = self.conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            buf += data
            *done, buf = buf.split(b"\n")
            with self.lock:
                self.lines.extend(l.decode(errors="replace").rstrip("\r") for l in done)

    def send(self, *cmds):
        for c in cmds:
            self.conn.sendall(c.encode() + b"\n")

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def wait_for(self, pred, timeout=10, start=0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            hits = [l for l in self.snapshot()[start:] if pred(l)]
            if hits:
                return hits
            time.sleep(0.05)
        raise AssertionError(f"no matching line within {timeout}s; last lines: {self.snapshot()[-15:]}")

    def sync(self, timeout=10):
        """Return once the data plane has applied every command sent so far:
        it applies commands in order and builds the answer to a port query
        when it reaches it."""
        start = len(self.snapshot())
        self.send("stats 0")
        self.wait_for(lambda l: l == "stats_end 0", timeout, start)

    def close(self):
        if self.conn:
            self.conn.close()


class CpuWire:
    """The controller's end of the CPU port."""

    def __init__(self, ns, local=9002, remote=9001):
        with inns(ns):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind(("127.0.0.1", local))
            self.sock.connect(("127.0.0.1", remote))
        self.spec = f"udp:127.0.0.1:{remote},127.0.0.1:{local}"

    def recv(self, timeout=3):
        r, _, _ = select.select([self.sock], [], [], timeout)
        return self.sock.recv(70000) if r else None

    def frames(self, timeout=1.0):
        out = []
        end = time.monotonic() + timeout
        while True:
            f = self.recv(max(0.0, end - time.monotonic()))
            if f is None:
                return out
            out.append(f)

    def send(self, port, frame):
        self.sock.send(struct.pack("!I", port) + frame)


RMAC0, RMAC1 = "02:00:00:00:01:01", "02:00:00:00:02:01"
H1MAC, H2MAC = "02:00:00:00:01:02", "02:00:00:00:02:02"


class Lab(unittest.TestCase):
    """Base class: creates namespaces and links; removes them afterwards."""

    def setUp(self):
        if os.geteuid() != 0:
            self.fail("end-to-end tests need root to create network namespaces")
        if not os.path.exists(HOST_BIN):
            self.fail(f"{HOST_BIN} is not built")
        self.tag = "qx" + uuid.uuid4().hex[:6]
        self.namespaces = []
        self.procs = []
        self.ctl = None
        self.closers = []
        # unittest skips tearDown when setUp fails half way (a subclass's
        # lab that did not come up): the cleanup then still ends what was
        # started and removes the namespaces made so far.
        self.addCleanup(self.lab_cleanup)

    def tearDown(self):
        self.lab_cleanup()

    def lab_cleanup(self):
        procs, self.procs = self.procs, []
        for p in procs:
            p.terminate()
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                p.kill()
        if self.ctl:
            self.ctl.close()
            self.ctl = None
        closers, self.closers = self.closers, []
        for c in closers:
            c.close()
        namespaces, self.namespaces = self.namespaces, []
        for ns in namespaces:
            sh("ip", "netns", "del", ns, check=False)

    def ns(self, name):
        full = f"{self.tag}-{name}"
        r = sh("ip", "netns", "add", full, check=False)
        if r.returncode != 0:
            self.fail(f"cannot create network namespace {full}: {r.stderr.strip()}")
        self.namespaces.append(full)
        sh("ip", "-n", full, "link", "set", "lo", "up")
        sh("ip", "netns", "exec", full, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0")
        sh("ip", "netns", "exec", full, "sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0")
        return full

    def link(self, ns1, if1, ns2, if2, mac1=None, mac2=None, offloads=False):
        sh("ip", "link", "add", if1, "netns", ns1, "type", "veth", "peer", "name", if2, "netns", ns2)
        for ns, ifn, mac in ((ns1, if1, mac1), (ns2, if2, mac2)):
            if mac:
                sh("ip", "-n", ns, "link", "set", ifn, "address", mac)
            if not offloads:
                # Frames arrive with complete checksums and no larger than the MTU.
                sh("ip", "netns", "exec", ns, "ethtool", "-K", ifn, "tx", "off", "tso", "off", "gso", "off",
                   check=False)
            sh("ip", "-n", ns, "link", "set", ifn, "up")

    def routed_hosts(self, rmacs, hmacs, offloads=False):
        """h1 -- r0 [r] r1 -- h2: each host addressed in both families, with
        its default routes and static neighbours toward the router's MACs."""
        self.h1, self.h2, self.r = self.ns("h1"), self.ns("h2"), self.ns("r")
        self.link(self.r, "r0", self.h1, "eth0", rmacs[0], hmacs[0], offloads)
        self.link(self.r, "r1", self.h2, "eth0", rmacs[1], hmacs[1], offloads)
        for ns, a4, g4, a6, g6, rmac in ((self.h1, "192.0.2.2/24", "192.0.2.1", "2001:db8:1::2/64", "2001:db8:1::1", rmacs[0]),
                                         (self.h2, "198.51.100.2/24", "198.51.100.1", "2001:db8:2::2/64", "2001:db8:2::1", rmacs[1])):
            sh("ip", "-n", ns, "addr", "add", a4, "dev", "eth0")
            sh("ip", "-n", ns, "addr", "add", a6, "dev", "eth0", "nodad")
            sh("ip", "-n", ns, "route", "add", "default", "via", g4)
            sh("ip", "-n", ns, "-6", "route", "add", "default", "via", g6)
            sh("ip", "-n", ns, "neigh", "replace", g4, "lladdr", rmac, "dev", "eth0", "nud", "permanent")
            sh("ip", "-n", ns, "-6", "neigh", "replace", g6, "lladdr", rmac, "dev", "eth0", "nud", "permanent")

    def router(self, rns, ports, cpu_wire, env=None, args=()):
        """Start quarx-host in rns with the given ports (+ the CPU wire as the
        last port) under a fresh test controller; returns the controller."""
        sh("ip", "netns", "exec", rns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1")
        self.ctl = Controller(rns)
        e = dict(os.environ, quarxNOCMDS="1", quarxNOCONS="1")
        e.update(env or {})
        log = open(os.path.join(BUILD, f"e2e-{self.tag}.log"), "w")
        self.closers += [log, cpu_wire.sock]
        p = subprocess.Popen(["ip", "netns", "exec", rns, HOST_BIN, "--no-console", "--controller",
                              "127.0.0.1:9080", "--platform", "e2e"] + list(args) + list(ports) + [cpu_wire.spec],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=e)
        self.procs.append(p)
        self.ctl.accept()
        return self.ctl

    def sniffer(self, ns, iface, bpf, count, timeout):
        """Start capturing in ns (scapytool sniff) and return once the
        capture is open; communicate() then yields the frames as hex lines."""
        p = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", TOOL, "sniff", iface, bpf, str(count),
                              str(timeout)], stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([p.stdout], [], [], 20)
        line = p.stdout.readline() if ready else ""
        if line.strip() != "ready":
            p.kill()
            self.fail(f"the capture in {ns} did not start: {line!r}")
        return p

    def wait_listening(self, ns, port, deadline=10):
        """Wait until a TCP socket listens on port in ns."""
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if self.nsrun(ns, "ss", "-Hltn", f"sport = :{port}", check=False).strip():
                return
            time.sleep(0.05)
        self.fail(f"nothing listens on TCP port {port} in {ns}")

    def popen_ns(self, ns, *cmd, **kw):
        """Start a program in ns; ended in tearDown."""
        p = subprocess.Popen(["ip", "netns", "exec", ns, *cmd], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def nsrun(self, ns, *cmd, check=True, timeout=30):
        return sh("ip", "netns", "exec", ns, *cmd, check=check, capture=True, timeout=timeout)

    def routed_pair(self, offloads=False, args=()):
        """h1 (192.0.2.2, 2001:db8:1::2) - r0 [quarx-host] r1 - h2 (198.51.100.2,
        2001:db8:2::2), both families routed in VRF 1; returns the controller."""
        self.routed_hosts((RMAC0, RMAC1), (H1MAC, H2MAC), offloads)
        self.cpu = CpuWire(self.r)
        ctl = self.router(self.r, ["r0", "r1"], self.cpu, args=args)
        ctl.send("portvrf add 0 1", "portvrf add 1 1",
                 "myaddr4 add 192.0.2.1 32 0 1", "myaddr6 add 2001:db8:1::1 128 0 1",
                 f"neigh4 add 4096 192.0.2.2 {H1MAC} 1 {RMAC0} 0",
                 f"neigh4 add 4097 198.51.100.2 {H2MAC} 1 {RMAC1} 1",
                 f"neigh6 add 4098 2001:db8:1::2 {H1MAC} 1 {RMAC0} 0",
                 f"neigh6 add 4099 2001:db8:2::2 {H2MAC} 1 {RMAC1} 1")
        ctl.sync()
        return ctl
