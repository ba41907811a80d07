"""quarx-cp follows a host that changed its MAC address while it only
receives: the kernel's entry for a neighbour quarx forwards to must not sit
STALE with the old address. A Linux router on the same topology beside it
gets the same change at the same moment; the time each took until traffic
reached the host again is printed. Both kernels run with short neighbour
timers (the same on both) so that the test stays short;
QUARX_NEIGH_KERNEL_TIMERS=1 keeps the kernel's defaults (reachable for 15 to
45 s) for a measurement."""
import os
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CpLab  # noqa: E402
from qxlab import inns, sh  # noqa: E402

DEFAULTS = os.environ.get("QUARX_NEIGH_KERNEL_TIMERS") == "1"
TIMERS = () if DEFAULTS else (("base_reachable_time_ms", "1000"), ("delay_first_probe_time", "1"),
                              ("retrans_time_ms", "200"))
NEWMAC = "02:00:00:00:02:99"


class Flow:
    """UDP datagrams from src_ns to dst every 10 ms; a socket in dst_ns
    notes when they arrive. The receiver never answers, so the host it
    runs on sends nothing a router could learn its new address from."""

    def __init__(self, src_ns, dst_ns, dst):
        with inns(dst_ns):
            self.rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.rx.bind((dst, 9999))
        with inns(src_ns):
            self.tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rx.settimeout(0.1)
        self.dst = dst
        self.arrivals = []
        self.running = True
        self.threads = [threading.Thread(target=f, daemon=True) for f in (self.send, self.receive)]
        for t in self.threads:
            t.start()

    def send(self):
        while self.running:
            try:
                self.tx.sendto(b"quarx moved host", (self.dst, 9999))
            except OSError:
                pass  # no route or neighbour for a moment
            time.sleep(0.01)

    def receive(self):
        while self.running:
            try:
                self.rx.recv(100)
            except socket.timeout:
                continue
            self.arrivals.append(time.monotonic())

    def since(self, t):
        return [a for a in self.arrivals if a > t]

    def resumed(self, changed):
        """Seconds from changed to the first datagram after the gap that
        the change caused; None while there is none."""
        prev = changed
        for a in list(self.arrivals):
            if a > changed and a - prev > 0.3:
                return a - changed
            prev = max(prev, a)
        return None

    def close(self):
        self.running = False
        for t in self.threads:
            t.join()
        self.rx.close()
        self.tx.close()


class CpMovedHost(CpLab):
    def linux_router(self):
        """lh1 - lr - lh2: the same addresses, routed by the Linux kernel."""
        self.lh1, self.lr, self.lh2 = self.ns("lh1"), self.ns("lr"), self.ns("lh2")
        self.link(self.lr, "r0", self.lh1, "eth0")
        self.link(self.lr, "r1", self.lh2, "eth0")
        for ns, dev, a in ((self.lr, "r0", "192.0.2.1/24"), (self.lr, "r1", "198.51.100.1/24"),
                           (self.lh1, "eth0", "192.0.2.2/24"), (self.lh2, "eth0", "198.51.100.2/24")):
            sh("ip", "-n", ns, "addr", "add", a, "dev", dev)
        for ns in (self.lh1, self.lh2):
            sh("ip", "-n", ns, "route", "add", "default", "via", "192.0.2.1" if ns == self.lh1 else "198.51.100.1")
        sh("ip", "netns", "exec", self.lr, "sysctl", "-qw", "net.ipv4.ip_forward=1")

    def test_changed_mac_of_a_receive_only_host_is_followed(self):
        self.linux_router()
        for ns, dev in ((self.c, "qx1"), (self.lr, "r1")):
            for k, v in TIMERS:
                sh("ip", "netns", "exec", ns, "sysctl", "-qw", f"net.ipv4.neigh.{dev}.{k}={v}")
        flows = {"quarx": Flow(self.h1, self.h2, "198.51.100.2"), "linux": Flow(self.lh1, self.lh2, "198.51.100.2")}
        for f in flows.values():
            self.addCleanup(f.close)
        # Traffic flows through quarx alone once the kernel resolved h2 (and h1).
        self.wait_synced(lambda l: int(re.search(r"(\d+) neighbours", l).group(1)) >= 2)
        start = time.monotonic()
        while not all(f.since(start + 0.5) for f in flows.values()):
            self.assertLess(time.monotonic() - start, 15, "no traffic reached the hosts before the change")
            time.sleep(0.05)
        changed = time.monotonic()
        for ns in (self.h2, self.lh2):
            sh("ip", "-n", ns, "link", "set", "eth0", "address", NEWMAC)
        # The kernel's timers add up to under 3 s here; the data plane's
        # neighbour counters come every 15 s and must not be what it waits for.
        took = {}
        while len(took) < len(flows) and time.monotonic() - changed < (90 if DEFAULTS else 10):
            took = {n: t for n, t in ((n, f.resumed(changed)) for n, f in flows.items()) if t is not None}
            time.sleep(0.05)
        print(f"\n  moved receive-only host followed after: "
              + ", ".join(f"{n} {took[n]:.2f} s" if n in took else f"{n} never" for n in flows)
              + f" (neighbour timers {', '.join(f'{k}={v}' for k, v in TIMERS) or 'the kernel defaults'})",
              file=sys.stderr)
        self.assertIn("linux", took, "the Linux router never followed: the test proves nothing")
        self.assertIn("quarx", took, f"quarx never followed the new MAC\n{self.cp_output()[-2000:]}")
        mac = sh("ip", "-n", self.c, "neigh", "show", "198.51.100.2", "dev", "qx1", capture=True)
        self.assertIn(NEWMAC, mac)


if __name__ == "__main__":
    unittest.main()
