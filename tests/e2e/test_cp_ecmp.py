"""ECMP under quarx-cp: a kernel route with two weighted next hops (a
multipath route, or a group of nexthop objects) spreads 1,000 flows over
both ports in proportion to the weights, forwarded by the data plane
alone; the same flows through a Linux router with the same multipath route
(its L4 hash) are printed beside them."""
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CpLab, RMAC0  # noqa: E402
from qxlab import sh  # noqa: E402

RMAC2 = "02:00:00:00:03:01"
FLOWS = 1000
WEIGHTS = (1, 2)  # h2, h3
PY = "/usr/bin/python3"

# FLOWS UDP flows from one source, source ports 20000 up, in one burst.
SEND = r'''
import sys, logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import Ether, IP, IPv6, UDP, Raw, sendp
iface, dmac, src, dst, n = sys.argv[1:6]
ip = (lambda: IPv6(src=src, dst=dst, hlim=64)) if ":" in dst else (lambda: IP(src=src, dst=dst, ttl=64))
sendp([Ether(dst=dmac) / ip() / UDP(sport=20000 + i, dport=9999) / Raw(b"ecmp") for i in range(int(n))],
      iface=iface, verbose=False)
'''

# Each family's multipath destination, the sender's address, and the two
# gateways (h2 behind port 1, h3 behind port 2).
FAMILIES = {
    4: ("203.0.113.129", "203.0.113.128/25", "192.0.2.2", "198.51.100.2", "203.0.113.2"),
    6: ("2001:db8:99::5", "2001:db8:99::/64", "2001:db8:1::2", "2001:db8:2::2", "2001:db8:3::2"),
}


def receivers(*namespaces):
    """The flows' destinations are the receiving hosts' own addresses: a
    host that forwards (a namespace may inherit forwarding) must not send
    them back around."""
    for ns in namespaces:
        for dst, *_ in FAMILIES.values():
            sh("ip", "-n", ns, "addr", "add", dst, "dev", "lo")


def multipath(ns, fam, prefix, gw2, dev2, gw3, dev3):
    sh("ip", "-n", ns, f"-{fam}", "route", "replace", prefix, "nexthop", "via", gw2, "dev", dev2, "weight",
       str(WEIGHTS[0]), "nexthop", "via", gw3, "dev", dev3, "weight", str(WEIGHTS[1]))


class Ecmp(CpLab):
    def before_cp(self):
        self.h3 = self.ns("h3")
        self.link(self.r, "r2", self.h3, "eth0", RMAC2, None, self.offloads)
        sh("ip", "-n", self.h3, "addr", "add", "203.0.113.2/25", "dev", "eth0")
        sh("ip", "-n", self.h3, "addr", "add", "2001:db8:3::2/64", "dev", "eth0", "nodad")

    def cp_args(self):
        return super().cp_args() + ["--port", f"2,mac={RMAC2}"]

    def host_args(self):
        a = super().host_args()
        return a[:-1] + ["r2", a[-1]]

    def count_flows(self, sender, iface, dmac, src, dst, receivers):
        """Sends the flows and counts, per receiving (namespace, interface),
        the frames that arrive there."""
        counts = [0] * len(receivers)
        caps, readers = [], []
        for i, (ns, ifn) in enumerate(receivers):
            p = subprocess.Popen(["ip", "netns", "exec", ns, "tcpdump", "-l", "-nn", "-q", "-i", ifn,
                                  "udp dst port 9999"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.procs.append(p)
            caps.append(p)
            for line in p.stderr:  # "listening on ..." once the capture is open
                if "listening on" in line:
                    break

            def read(p=p, i=i):
                for line in p.stdout:  # one line a frame (and an empty one at the end)
                    counts[i] += " UDP" in line
            t = threading.Thread(target=read, daemon=True)
            t.start()
            readers.append(t)
        self.nsrun(sender, PY, "-c", SEND, iface, dmac, src, dst, str(FLOWS))
        end = time.monotonic() + 15
        while sum(counts) < FLOWS and time.monotonic() < end:
            time.sleep(0.05)
        for p in caps:
            p.terminate()
            p.wait(timeout=5)
        for t in readers:
            t.join(timeout=5)
        for p in caps:
            p.stdout.close()
            p.stderr.close()
        return counts

    def tap_tx(self):
        return sum(int(sh("ip", "netns", "exec", self.c, "cat", f"/sys/class/net/{d}/statistics/tx_packets",
                          capture=True).strip()) for d in ("qx1", "qx2"))

    def linux_router(self):
        """The same hosts and routes around a Linux router (forwarding with
        its L4 multipath hash); returns (sender namespace, router MAC)."""
        l1, lr, l2, l3 = self.ns("l1"), self.ns("lr"), self.ns("l2"), self.ns("l3")
        for i, h in enumerate((l1, l2, l3)):
            self.link(lr, f"l{i}", h, "eth0", None, None, self.offloads)
        for ns, dev, a4, a6 in ((lr, "l0", "192.0.2.1/24", "2001:db8:1::1/64"),
                                (lr, "l1", "198.51.100.1/24", "2001:db8:2::1/64"),
                                (lr, "l2", "203.0.113.1/25", "2001:db8:3::1/64"),
                                (l1, "eth0", "192.0.2.2/24", "2001:db8:1::2/64"),
                                (l2, "eth0", "198.51.100.2/24", "2001:db8:2::2/64"),
                                (l3, "eth0", "203.0.113.2/25", "2001:db8:3::2/64")):
            sh("ip", "-n", ns, "addr", "add", a4, "dev", dev)
            sh("ip", "-n", ns, "addr", "add", a6, "dev", dev, "nodad")
        for key in ("net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1",
                    "net.ipv4.fib_multipath_hash_policy=1", "net.ipv6.fib_multipath_hash_policy=1"):
            sh("ip", "netns", "exec", lr, "sysctl", "-qw", key)
        for fam, (_, prefix, _, gw2, gw3) in FAMILIES.items():
            multipath(lr, fam, prefix, gw2, "l1", gw3, "l2")
            for gw in (gw2, gw3):
                self.assertIn(" 0% packet loss", self.ping(lr, gw, count=1))
        receivers(l2, l3)
        mac = sh("ip", "netns", "exec", lr, "cat", "/sys/class/net/l0/address", capture=True).strip()
        return l1, lr, l2, l3, mac

    def test_flows_spread_by_weight_like_linux_multipath(self):
        receivers(self.h2, self.h3)
        sh("ip", "-n", self.c, "addr", "add", "203.0.113.1/25", "dev", "qx2")
        sh("ip", "-n", self.c, "addr", "add", "2001:db8:3::1/64", "dev", "qx2", "nodad")
        # IPv4 as a multipath route, IPv6 through the kernel's nexthop
        # objects (a group of two), as FRR installs its routes.
        _, prefix4, _, gw2, gw3 = FAMILIES[4]
        multipath(self.c, 4, prefix4, gw2, "qx1", gw3, "qx2")
        _, prefix6, _, gw2, gw3 = FAMILIES[6]
        sh("ip", "-n", self.c, "nexthop", "add", "id", "61", "via", gw2, "dev", "qx1")
        sh("ip", "-n", self.c, "nexthop", "add", "id", "62", "via", gw3, "dev", "qx2")
        sh("ip", "-n", self.c, "nexthop", "add", "id", "60", "group", f"61,{WEIGHTS[0]}/62,{WEIGHTS[1]}")
        sh("ip", "-n", self.c, "-6", "route", "add", prefix6, "nhid", "60")
        # The kernel resolves the four gateways; quarx then has them as
        # neighbours and both members of each group with them.
        for fam, (_, _, _, gw2, gw3) in FAMILIES.items():
            for gw in (gw2, gw3):
                end = time.monotonic() + 10
                while " 0% packet loss" not in self.ping(self.c, gw, count=1) and time.monotonic() < end:
                    pass
        # Their neighbour events are ahead of this address's on quarx-cp's
        # netlink socket: the "in sync" that follows it is after the groups.
        seen = self.cp_output().count("in sync:")
        sh("ip", "-n", self.c, "addr", "add", "192.0.2.99/32", "dev", "qx0")
        self.wait_synced(lambda l: self.cp_output().count("in sync:") > seen)
        l1, lr, l2, l3, lmac = self.linux_router()
        want = WEIGHTS[0] / sum(WEIGHTS)
        for fam, (dst, _, src, _, _) in FAMILIES.items():
            tx = self.tap_tx()
            q = self.count_flows(self.h1, "eth0", RMAC0, src, dst, [(self.h2, "eth0"), (self.h3, "eth0")])
            kernel = self.tap_tx() - tx
            lx = self.count_flows(l1, "eth0", lmac, src, dst, [(l2, "eth0"), (l3, "eth0")])
            print(f"\nIPv{fam}, {FLOWS} flows, weights {WEIGHTS[0]}:{WEIGHTS[1]} (h2 {100 * want:.1f} %): "
                  f"quarx h2 {q[0]} h3 {q[1]} ({100 * q[0] / max(1, sum(q)):.1f} % to h2), "
                  f"Linux h2 {lx[0]} h3 {lx[1]} ({100 * lx[0] / max(1, sum(lx)):.1f} % to h2)", file=sys.stderr)
            self.assertEqual(sum(q), FLOWS, f"IPv{fam}: quarx delivered {q}\n{self.cp_output()[-2000:]}")
            self.assertAlmostEqual(q[0] / FLOWS, want, delta=0.05, msg=f"IPv{fam}: quarx spread {q}")
            # Forwarded by the data plane: the flows did not pass the TAPs.
            self.assertLess(kernel, FLOWS // 20, f"IPv{fam}: {kernel} frames went out through the kernel")
            self.assertEqual(sum(lx), FLOWS, f"IPv{fam}: Linux delivered {lx}")


if __name__ == "__main__":
    unittest.main()
