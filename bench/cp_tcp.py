#!/usr/bin/python3
"""TCP with the kernel's default offloads, quarx under quarx-cp beside Linux
forwarding on the same topology in the same run (and quarx-host alone under a test
controller): iperf3 h1 -> h2 in both
families, and TCP to the router's own address (both directions). Prints
the figures; asserts nothing about them.

    QUARX_BUILD=$PWD/build bench/cp_tcp.py [SECONDS] [ROUNDS]
"""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from cplab import CpLab  # noqa: E402
from qxlab import Lab, RMAC0, RMAC1, H1MAC, H2MAC, sh  # noqa: E402

SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
CASES = (("h1 -> h2 IPv4", "198.51.100.2", ()), ("h1 -> h2 IPv6", "2001:db8:2::2", ()),
         ("h1 -> router IPv4", "192.0.2.1", ()), ("router -> h1 IPv4", "192.0.2.1", ("-R",)),
         ("h1 -> router IPv6", "2001:db8:1::1", ()), ("router -> h1 IPv6", "2001:db8:1::1", ("-R",)))
results = {}


def run(lab, server_ns, dst, extra):
    srv = lab.popen_ns(server_ns, "iperf3", "-s", "-1", "-B", dst)
    end = time.monotonic() + 5
    while time.monotonic() < end and ":5201" not in lab.nsrun(server_ns, "ss", "-ltn", check=False):
        time.sleep(0.05)
    r = lab.nsrun(lab.h1, "iperf3", "-c", dst, "-t", str(SECONDS), "-J", *extra, check=False, timeout=SECONDS + 30)
    srv.wait(timeout=10)
    res = json.loads(r)
    if "error" in res:
        return 0.0, -1
    return res["end"]["sum_received"]["bits_per_second"] / 1e9, res["end"]["sum_sent"].get("retransmits", 0)


def measure(lab, who, router_ns):
    for name, dst, extra in CASES:
        if router_ns is None and "router" in name:
            continue
        server = router_ns if dst in ("192.0.2.1", "2001:db8:1::1") else lab.h2
        for _ in range(ROUNDS):
            results.setdefault((name, who), []).append(run(lab, server, dst, extra))


class Quarx(CpLab):
    offloads = True

    def test_quarx(self):
        for dst in ("198.51.100.2", "2001:db8:2::2"):
            self.ping(self.h1, dst, count=2)
        measure(self, "quarx", self.c)


class QuarxAlone(Lab):
    """quarx-host under the test controller (static neighbours, no path-MTU
    limits): what quarx-cp adds, if anything."""

    def test_quarx_alone(self):
        self.routed_pair(offloads=True)
        measure(self, "alone", None)


class Linux(Lab):
    def test_linux(self):
        self.routed_hosts((RMAC0, RMAC1), (H1MAC, H2MAC), offloads=True)
        for dev, a4, a6 in (("r0", "192.0.2.1/24", "2001:db8:1::1/64"), ("r1", "198.51.100.1/24", "2001:db8:2::1/64")):
            sh("ip", "-n", self.r, "addr", "add", a4, "dev", dev)
            sh("ip", "-n", self.r, "addr", "add", a6, "dev", dev, "nodad")
        self.nsrun(self.r, "sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1")
        for dst in ("198.51.100.2", "2001:db8:2::2"):
            self.nsrun(self.h1, "ping", "-c", "2", "-i", "0.2", dst, check=False)
        measure(self, "linux", self.r)


if __name__ == "__main__":
    suite = unittest.TestSuite([Quarx("test_quarx"), QuarxAlone("test_quarx_alone"), Linux("test_linux")])
    unittest.TextTestRunner(verbosity=1).run(suite)
    print(f"\nTCP, default offloads, 1 stream, {SECONDS} s x {ROUNDS} (Gbit/s, median; retransmits)")
    print(f"{'case':22} {'quarx + quarx-cp':>22} {'quarx-host alone':>22} {'Linux forwarding':>22} {'ratio':>6}")
    for name, _, _ in CASES:
        row = []
        for who in ("quarx", "alone", "linux"):
            runs = sorted(results.get((name, who), []))
            med = runs[len(runs) // 2] if runs else (0.0, -1)
            row.append(med)
        ratio = row[0][0] / row[2][0] if row[2][0] else 0
        print(f"{name:22}" + "".join(f" {v:15.2f} ({r:4})" for v, r in row) + f" {ratio:6.2f}")
