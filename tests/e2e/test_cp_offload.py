"""TCP with the kernel's default offloads (TSO/GSO super-frames, partial
checksums) through quarx: path-MTU limits judge a super-frame by its
segments, super-frames punted to the controller arrive as valid segments,
and under quarx-cp the kernel behind the TAPs counts no checksum errors."""
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CpLab  # noqa: E402
from qxlab import Lab, sh  # noqa: E402

from scapy.layers.inet import IP, TCP  # noqa: E402
from scapy.layers.l2 import Ether  # noqa: E402

MB = 1 << 20


def iperf(lab, client, server, dst, nbytes, *extra):
    """iperf3 from client to dst (served in server), which must move nbytes
    and end without an error (its last report comes from the receiver, so
    the data got there); returns its JSON result."""
    srv = lab.popen_ns(server, "iperf3", "-s", "-1", "-B", dst)
    end = time.monotonic() + 5
    while time.monotonic() < end:
        if ":5201" in lab.nsrun(server, "ss", "-ltn", check=False):
            break
        time.sleep(0.05)
    r = lab.nsrun(client, "iperf3", "-c", dst, "-n", str(nbytes), "-J", *extra, check=False, timeout=60)
    srv.wait(timeout=10)
    res = json.loads(r)
    lab.assertNotIn("error", res, (dst, extra))
    lab.assertGreaterEqual(res["end"]["sum_sent"]["bytes"], nbytes, (dst, extra))
    lab.assertGreater(res["end"]["sum_received"]["bytes"], 0, (dst, extra))
    return res


def tcp_csum_errors(lab, ns):
    out = lab.nsrun(ns, "nstat", "-az", "TcpInCsumErrors")
    m = re.search(r"TcpInCsumErrors\s+(\d+)", out)
    return int(m.group(1)) if m else 0


class PathMtuWithSuperFrames(Lab):
    """quarx-host alone under the test controller: the senders' TSO
    super-frames meet an egress path-MTU limit."""

    def setUp(self):
        super().setUp()
        self.routed_pair(offloads=True)

    def test_segments_that_fit_the_limit_are_forwarded(self):
        self.ctl.send("pmtud4out add 1 1500", "pmtud6out add 1 1500")
        time.sleep(0.2)
        for dst in ("198.51.100.2", "2001:db8:2::2"):
            iperf(self, self.h1, self.h2, dst, 32 * MB)
        punts = [f for f in self.cpu.frames(0.3) if len(f) > 200]
        self.assertEqual(punts, [], "no data segment was too big for 1500")

    def test_segments_over_the_limit_are_punted_as_valid_segments(self):
        self.ctl.send("pmtud4out add 1 1400")
        time.sleep(0.2)
        # Nobody answers the punts here: the transfer cannot go on.
        srv = self.popen_ns(self.h2, "iperf3", "-s", "-1", "-B", "198.51.100.2")
        time.sleep(0.3)
        cli = self.popen_ns(self.h1, "iperf3", "-c", "198.51.100.2", "-t", "2")
        frames = self.cpu.frames(2.0)
        cli.kill()
        srv.kill()
        data = []
        for f in frames:
            pkt = Ether(f[4:])
            if TCP in pkt and len(pkt[TCP].payload) > 0:
                data.append(pkt)
        self.assertTrue(data, "the too-big segments reached the controller")
        for pkt in data:
            self.assertLessEqual(pkt[IP].len, 1500, "a punt is one segment, not the super-frame")
            self.assertGreater(pkt[IP].len, 1400)
            ip_sum, tcp_sum = pkt[IP].chksum, pkt[TCP].chksum
            del pkt[IP].chksum
            del pkt[TCP].chksum
            again = Ether(bytes(pkt))
            self.assertEqual(again[IP].chksum, ip_sum)
            self.assertEqual(again[TCP].chksum, tcp_sum, "the punted segment's TCP checksum is complete")


class CpOffloadedTcp(CpLab):
    """quarx-cp with the hosts' default offloads."""
    offloads = True

    def resolve(self):
        for dst in ("198.51.100.2", "2001:db8:2::2"):
            self.ping(self.h1, dst, count=2)

    def tap_tx_bytes(self, dev):
        return int(self.nsrun(self.c, "cat", f"/sys/class/net/{dev}/statistics/tx_bytes").strip())

    def test_tcp_through_quarx_in_both_families_is_forwarded_by_quarx(self):
        self.resolve()
        for dst in ("198.51.100.2", "2001:db8:2::2"):
            before = self.tap_tx_bytes("qx1")
            res = iperf(self, self.h1, self.h2, dst, 64 * MB)
            print(f"\n  {dst}: {res['end']['sum_received']['bits_per_second'] / 1e9:.2f} Gbit/s, "
                  f"{res['end']['sum_sent'].get('retransmits', 0)} retransmits", file=sys.stderr)
            self.assertLess(self.tap_tx_bytes("qx1") - before, 4 * MB, f"{dst}: the data went through the kernel")

    def test_a_smaller_mtu_behind_quarx_gets_the_kernels_icmp_error(self):
        sh("ip", "-n", self.c, "link", "set", "qx1", "mtu", "1400")
        self.wait_synced(lambda l: True)
        self.resolve()
        for dst in ("198.51.100.2", "2001:db8:2::2"):
            iperf(self, self.h1, self.h2, dst, 16 * MB)
            route = self.nsrun(self.h1, "ip", "route", "get", dst)
            self.assertIn("mtu 1400", route, f"h1 learnt the path MTU from the ICMP error: {route}")

    def test_tcp_to_the_router_itself_counts_no_checksum_errors(self):
        errs = tcp_csum_errors(self, self.c)
        for dst in ("192.0.2.1", "2001:db8:1::1"):
            for extra in ((), ("-R",)):
                res = iperf(self, self.h1, self.c, dst, 32 * MB, *extra)
                print(f"\n  to the router {dst} {' '.join(extra)}: "
                      f"{res['end']['sum_received']['bits_per_second'] / 1e9:.2f} Gbit/s", file=sys.stderr)
        self.assertEqual(tcp_csum_errors(self, self.c) - errs, 0, "TcpInCsumErrors in the control namespace")
        self.assertEqual(tcp_csum_errors(self, self.h1), 0, "TcpInCsumErrors on h1")


if __name__ == "__main__":
    unittest.main()
