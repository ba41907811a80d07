"""A router made of quarx-host and quarx-cp: two hosts with dynamic ARP/ND
on veth links to the data plane, the TAP mirrors and the kernel's routing
state in a control namespace of their own."""
import os
import shutil
import subprocess
import time

from qxlab import BUILD, Lab, sh

CP_BIN = os.path.join(BUILD, "tools", "quarx-cp", "quarx-cp")
RMAC0, RMAC1 = "02:00:00:00:01:01", "02:00:00:00:02:01"


class CpLab(Lab):
    cp_extra = ()  # more quarx-cp arguments
    cp_bin = CP_BIN  # the programs under test (an installed tree's, say)
    host_bin = None  # None: the build's quarx-host
    offloads = False  # True: the hosts' veths keep the kernel's default offloads (TSO, GSO, checksums)
    host_console = False  # quarx-host's console on a pipe, to read its tables

    def setUp(self):
        super().setUp()
        if not os.path.exists(self.cp_bin):
            self.fail(f"{self.cp_bin} is not built")
        self.h1, self.h2, self.r, self.c = self.ns("h1"), self.ns("h2"), self.ns("r"), self.ns("c")
        self.link(self.r, "r0", self.h1, "eth0", RMAC0, None, self.offloads)
        self.link(self.r, "r1", self.h2, "eth0", RMAC1, None, self.offloads)
        for ns, a4, g4, a6, g6 in ((self.h1, "192.0.2.2/24", "192.0.2.1", "2001:db8:1::2/64", "2001:db8:1::1"),
                                   (self.h2, "198.51.100.2/24", "198.51.100.1", "2001:db8:2::2/64", "2001:db8:2::1")):
            sh("ip", "-n", ns, "addr", "add", a4, "dev", "eth0")
            sh("ip", "-n", ns, "addr", "add", a6, "dev", "eth0", "nodad")
            sh("ip", "-n", ns, "route", "add", "default", "via", g4)
            sh("ip", "-n", ns, "-6", "route", "add", "default", "via", g6)
        self.before_cp()
        self.start_cp(self.cp_extra)
        self.start_host()
        for dev, a4, a6 in (("qx0", "192.0.2.1/24", "2001:db8:1::1/64"), ("qx1", "198.51.100.1/24", "2001:db8:2::1/64")):
            sh("ip", "-n", self.c, "addr", "add", a4, "dev", dev)
            sh("ip", "-n", self.c, "addr", "add", a6, "dev", dev, "nodad")
        self.wait_carrier()

    def before_cp(self):
        """Kernel state to put in place before quarx-cp starts."""

    def start_cp(self, extra=()):
        self.cplog_path = os.path.join(BUILD, f"e2e-{self.tag}-cp.log")
        self.cplog = open(self.cplog_path, "a")
        self.closers.append(self.cplog)
        self.cp = subprocess.Popen(
            ["ip", "netns", "exec", self.r, self.cp_bin] + self.cp_args() + list(extra),
            stdin=subprocess.DEVNULL, stdout=self.cplog, stderr=subprocess.STDOUT, **self.cp_popen())
        self.procs.append(self.cp)
        for _ in range(100):
            if "listening" in self.cp_output():
                return
            time.sleep(0.05)
        self.fail(f"quarx-cp did not start:\n{self.cp_output()}")

    def cp_popen(self):
        """More keyword arguments for quarx-cp's Popen."""
        return {}

    def cp_args(self):
        return ["--listen", "127.0.0.1:9080", "--cpu-wire", "127.0.0.1:9002,127.0.0.1:9001", "--netns", self.c,
                "--port", f"0,mac={RMAC0}", "--port", f"1,mac={RMAC1}"]

    def host_args(self):
        return ["--controller", "127.0.0.1:9080", "--platform", "e2e", "r0", "r1", "udp:127.0.0.1:9001,127.0.0.1:9002"]

    def start_host(self):
        from qxlab import HOST_BIN
        self.hostlog_path = os.path.join(BUILD, f"e2e-{self.tag}-host.log")
        log = open(self.hostlog_path, "a")
        self.closers.append(log)
        e = dict(os.environ, quarxNOCMDS="1", quarxNOCONS="1")
        if self.host_console:
            del e["quarxNOCONS"]
        self.host = subprocess.Popen(
            ["ip", "netns", "exec", self.r, self.host_bin or HOST_BIN,
             "--console" if self.host_console else "--no-console"] + self.host_args(),
            stdin=subprocess.PIPE if self.host_console else subprocess.DEVNULL, stdout=log,
            stderr=subprocess.STDOUT, env=e)
        if self.host_console:
            self.closers.append(self.host.stdin)
        self.procs.append(self.host)

    def cp_output(self):
        self.cplog.flush()
        with open(self.cplog_path) as f:
            return f.read()

    def wait_synced(self, pred, timeout=20):
        """Waits for an "in sync" line of quarx-cp that pred accepts."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for l in self.cp_output().splitlines():
                if "in sync:" in l and pred(l):
                    return l
            time.sleep(0.1)
        self.fail(f"quarx-cp never reported the expected state:\n{self.cp_output()[-3000:]}")

    def wait_carrier(self, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            out = sh("ip", "-n", self.c, "-br", "link", "show", "qx1", capture=True)
            if "LOWER_UP" in out and "NO-CARRIER" not in out:
                return
            time.sleep(0.1)
        self.fail(f"the TAPs never got carrier:\n{self.cp_output()}")

    def ping(self, ns, dst, count=3, extra=()):
        fam = "-6" if ":" in dst else "-4"
        return self.nsrun(ns, "ping", fam, "-c", str(count), "-i", "0.2", "-W", "2", *extra, dst, check=False)

    def bird(self, ns, conf):
        """Starts BIRD in ns with conf; returns its control socket."""
        d = os.path.join("/tmp", f"{self.tag}-{ns[-1]}")
        os.makedirs(d, exist_ok=True)
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)  # after tearDown has ended BIRD
        with open(os.path.join(d, "bird.conf"), "w") as f:
            f.write(conf)
        sock = os.path.join(d, "bird.ctl")
        p = subprocess.Popen(["ip", "netns", "exec", ns, "bird", "-f", "-c", os.path.join(d, "bird.conf"),
                              "-s", sock], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return sock
