"""The CPU wire as Unix datagram sockets: quarx-host and quarx-cp each bind
their own path (mode 0600) and connect to the other's. The router works
over it, frames punted both ways; a path that another user (uid 65534) put
where the far end should be gets nothing, and the side that finds it says
why; the data plane that comes next, on the right path, is taken."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CP_BIN, CpLab  # noqa: E402
from qxlab import HOST_BIN, Lab, sh  # noqa: E402

NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]

# Binds a datagram socket at argv[1]; once its standard input ends, prints
# how many datagrams reached it.
SQUATTER = r"""
import os, select, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print("bound", flush=True)
n = 0
while True:
    r, _, _ = select.select([s, sys.stdin], [], [])
    if s in r:
        s.recv(70000)
        n += 1
    if sys.stdin in r and not os.read(0, 1):
        break
print("got", n, flush=True)
"""


class Refused(Lab):
    def test_bad_wires_end_both_programs(self):
        ns = self.ns("r")
        d = tempfile.mkdtemp(prefix=f"{self.tag}-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        plain = os.path.join(d, "plain")
        with open(plain, "w") as f:
            f.write("kept")
        sock = os.path.join(d, "s.sock")
        for wire, want in ((f"unixgram:{plain},{sock}", f"the CPU wire's path {plain} exists and is not a socket"),
                           (f"unixgram:s.sock,{sock}", "needs absolute paths"),
                           (f"unixgram:{sock}", "needs unixgram:/LOCAL/PATH,/REMOTE/PATH"),
                           (f"unixgram:{sock},{sock}", "names the same path for both ends")):
            for cmd in ([HOST_BIN, "--no-console", "--controller", "127.0.0.1:1", wire],
                        [CP_BIN, "--listen", "127.0.0.1:1", "--cpu-wire", wire]):
                with self.subTest(cmd=cmd[0], wire=wire):
                    r = subprocess.run(["ip", "netns", "exec", ns, *cmd], stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True, timeout=10)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(want, r.stderr)
        with open(plain) as f:
            self.assertEqual(f.read(), "kept")


class UnixWire(CpLab):
    dir_mode = 0o755

    def start_cp(self, extra=()):
        self.rundir = tempfile.mkdtemp(prefix=f"{self.tag}-")
        self.addCleanup(shutil.rmtree, self.rundir, ignore_errors=True)
        os.chmod(self.rundir, self.dir_mode)
        self.cpsock = os.path.join(self.rundir, "cpu-cp.sock")
        self.hostsock = os.path.join(self.rundir, "cpu-host.sock")
        super().start_cp(["--cpu-wire", f"unixgram:{self.cpsock},{self.hostsock}", *extra])

    def host_args(self, wire=None):
        return ["--controller", "127.0.0.1:9080", "--platform", "e2e", "r0", "r1",
                wire or f"unixgram:{self.hostsock},{self.cpsock}"]

    def wait_for(self, pred, what, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if pred():
                return
            time.sleep(0.05)
        self.fail(f"{what}:\n{self.cp_output()[-3000:]}")

    def squatter(self, path):
        sq = subprocess.Popen(["ip", "netns", "exec", self.r, *NOBODY, sys.executable, "-c", SQUATTER, path],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(sq)
        self.closers += [sq.stdin, sq.stdout]
        self.assertEqual(sq.stdout.readline().strip(), "bound")
        return sq

    def squatter_got(self, sq):
        sq.stdin.close()
        return sq.stdout.read().strip()


class Router(UnixWire):
    def test_router_over_unix_datagram_wire(self):
        for p in (self.cpsock, self.hostsock):
            st = os.stat(p)
            self.assertEqual((st.st_uid, oct(st.st_mode & 0o777)), (0, oct(0o600)), p)
        # ARP for the router punted to the kernel and answered; the kernel's
        # own address, and forwarding through quarx.
        self.assertIn(" 0% packet loss", self.ping(self.h1, "192.0.2.1"))
        self.assertIn(" 0% packet loss", self.ping(self.h1, "198.51.100.2"))
        self.assertIn(" 0% packet loss", self.ping(self.h2, "2001:db8:1::2"))


class Jumbo(UnixWire):
    """Links of the largest MTU: a ping of the largest frame the UDP wire
    carried (65507 bytes a datagram) is punted to the kernel and its echo
    injected back, whole, over the Unix datagram wire."""
    MTU = 65500

    def before_cp(self):
        for ns, dev in ((self.h1, "eth0"), (self.r, "r0")):
            sh("ip", "-n", ns, "link", "set", dev, "mtu", str(self.MTU))

    def cp_args(self):
        return [a + f",mtu={self.MTU}" if a.startswith("0,mac=") else a for a in super().cp_args()]

    def test_largest_frame_both_ways(self):
        # 20 + 8 + payload = the MTU: one frame of MTU + 14 bytes each way.
        r = self.ping(self.h1, "192.0.2.1", count=2, extra=("-M", "do", "-s", str(self.MTU - 28)))
        self.assertIn(" 0% packet loss", r)


class Squatted(UnixWire):
    """The directory is sticky and open to all (like /tmp), so that another
    user can put a socket in it; what decides is whose socket it is."""
    dir_mode = 0o1777

    hosted = False

    def start_host(self):
        pass  # each test starts its own

    def wait_carrier(self, timeout=10):
        if self.hosted:
            super().wait_carrier(timeout)

    def test_squatter_at_the_data_planes_path(self):
        # quarx-cp's far path is the squatter's: a data plane (on a path of
        # its own) greets, quarx-cp refuses it before a frame goes, and the
        # kernel's ARP requests out of the TAP go nowhere.
        sq = self.squatter(self.hostsock)
        other = os.path.join(self.rundir, "elsewhere.sock")
        self.host = subprocess.Popen(
            ["ip", "netns", "exec", self.r, HOST_BIN, "--no-console"] + self.host_args(f"unixgram:{other},{self.cpsock}"),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, quarxNOCMDS="1", quarxNOCONS="1"))
        self.procs.append(self.host)
        self.wait_for(lambda: "data plane refused" in self.cp_output() or "in sync" in self.cp_output(),
                      "quarx-cp never took nor refused the data plane")
        self.nsrun(self.c, "ping", "-c", "3", "-i", "0.2", "-W", "1", "192.0.2.99", check=False)
        self.assertEqual(self.squatter_got(sq), "got 0")
        self.assertIn(f"data plane refused: the CPU wire's far end: its socket {self.hostsock} belongs to uid 65534, "
                      "not 0", self.cp_output())
        self.host.wait(timeout=10)
        # The real data plane binds its path anew; quarx-cp, long confined,
        # connects to it.
        super().start_host()
        self.hosted = True
        self.wait_carrier()
        self.assertIn(" 0% packet loss", self.ping(self.h1, "198.51.100.2"))

    def test_squatter_at_quarx_cps_path(self):
        # The data plane's far path is the squatter's: it says why and ends
        # before its greeting, with nothing sent there.
        squat = os.path.join(self.rundir, "squat.sock")
        sq = self.squatter(squat)
        r = subprocess.run(["ip", "netns", "exec", self.r, HOST_BIN, "--no-console"] +
                           self.host_args(f"unixgram:{self.hostsock},{squat}"),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=15,
                           env=dict(os.environ, quarxNOCMDS="1", quarxNOCONS="1"))
        self.assertEqual(self.squatter_got(sq), "got 0")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(f"port 2: refusing the CPU wire's far end (unixgram:{self.hostsock},{squat}): its socket "
                      f"{squat} belongs to uid 65534, not 0", r.stderr)


if __name__ == "__main__":
    unittest.main()
