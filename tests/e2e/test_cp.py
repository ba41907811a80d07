"""quarx-cp: quarx under the Linux control plane. The hosts keep dynamic
ARP/ND; the kernel behind the TAPs answers for the router."""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CpLab  # noqa: E402
from qxlab import sh  # noqa: E402
from cplab import RMAC0  # noqa: E402

TOOL = os.path.join(os.path.dirname(__file__), "scapytool.py")
PY = "/usr/bin/python3"


class CpRouter(CpLab):
    def test_dynamic_neighbours_forwarded_by_the_data_plane(self):
        for ns, dst in ((self.h1, "198.51.100.2"), (self.h1, "2001:db8:2::2"),
                        (self.h2, "192.0.2.2"), (self.h2, "2001:db8:1::2")):
            r = self.ping(ns, dst)
            self.assertIn(" 0% packet loss", r, f"ping {dst} from {ns}:\n{r}\n{self.cp_output()}")
        # Now that both neighbours are resolved, quarx forwards on its own:
        # through the kernel the hop count would drop by two.
        self.wait_synced(lambda l: True)
        for dst in ("198.51.100.2", "2001:db8:2::2"):
            r = self.ping(self.h1, dst)
            self.assertIn(" 0% packet loss", r, r)
            self.assertEqual(set(re.findall(r"ttl=(\d+)", r)), {"63"}, f"{dst}: not forwarded by quarx alone\n{r}")

    def test_route_via_nexthop_object(self):
        # FRR installs its routes with kernel nexthop objects.
        sh("ip", "-n", self.h2, "addr", "add", "203.0.113.2/32", "dev", "lo")
        sh("ip", "-n", self.c, "nexthop", "add", "id", "10", "via", "198.51.100.2", "dev", "qx1")
        sh("ip", "-n", self.c, "route", "add", "203.0.113.0/24", "nhid", "10")
        self.ping(self.h1, "203.0.113.2")  # resolves h1 for the way back
        r = self.ping(self.h1, "203.0.113.2")
        self.assertIn(" 0% packet loss", r, r)
        self.assertEqual(set(re.findall(r"ttl=(\d+)", r)), {"63"}, f"not forwarded by quarx alone\n{r}")

    def test_router_addresses_answer(self):
        for ns, dst in ((self.h1, "192.0.2.1"), (self.h1, "2001:db8:1::1"), (self.h1, "198.51.100.1"),
                        (self.h2, "2001:db8:1::1")):
            r = self.ping(ns, dst)
            self.assertIn(" 0% packet loss", r, f"ping {dst} from {ns}:\n{r}")

    def test_traceroute_shows_the_router(self):
        r = self.nsrun(self.h1, "traceroute", "-n", "-q", "1", "-w", "2", "-m", "4", "198.51.100.2", check=False)
        self.assertRegex(r, r"\n\s*1\s+192\.0\.2\.1\s", r)
        self.assertRegex(r, r"\n\s*2\s+198\.51\.100\.2\s", r)
        r = self.nsrun(self.h1, "tracepath", "-n", "-m", "4", "2001:db8:2::2", check=False)
        self.assertIn("2001:db8:1::1", r, r)

    def test_too_big_packets_get_icmp_back(self):
        sh("ip", "-n", self.c, "link", "set", "qx1", "mtu", "1400")
        # Wait until quarx has the new MTU, then a DF packet of 1450 bytes
        # must come back as Fragmentation Needed / Packet Too Big for 1400.
        self.wait_synced(lambda l: True)
        time.sleep(0.5)
        for dst, fam in (("198.51.100.2", "-4"), ("2001:db8:2::2", "-6")):
            self.ping(self.h1, dst, count=1)  # resolve first
            r = self.nsrun(self.h1, "ping", fam, "-c", "2", "-i", "0.3", "-W", "2", "-M", "do", "-s", "1422",
                           dst, check=False)
            self.assertRegex(r, r"(?i)(frag needed|message too long|mtu = 1400|mtu=1400|packet too big)", r)
            self.assertNotIn(" 0% packet loss", r, r)

    def test_data_plane_reconnect_replays_state(self):
        # A permanent neighbour outlives the carrier loss while the data
        # plane is away; only a replay brings it back into the new one.
        for ns, a, dev in ((self.h1, "192.0.2.2", "qx0"), (self.h2, "198.51.100.2", "qx1")):
            mac = self.nsrun(ns, "cat", "/sys/class/net/eth0/address").strip()
            sh("ip", "-n", self.c, "neigh", "replace", a, "lladdr", mac, "dev", dev, "nud", "permanent")
        self.ping(self.h1, "198.51.100.2")  # the hosts resolve the router
        self.host.terminate()
        self.host.wait(timeout=5)
        self.procs.remove(self.host)
        n = self.cp_output().count("in sync:")
        self.start_host()
        end = time.monotonic() + 15
        while self.cp_output().count("in sync:") <= n and time.monotonic() < end:
            time.sleep(0.1)
        self.wait_carrier()
        r = self.ping(self.h1, "198.51.100.2")
        self.assertIn(" 0% packet loss", r, r)
        self.assertEqual(set(re.findall(r"ttl=(\d+)", r)), {"63"}, f"neighbours not replayed\n{r}")

    def test_tap_deleted_under_it_comes_back(self):
        sh("ip", "-n", self.c, "link", "del", "qx1")
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if sh("ip", "-n", self.c, "link", "show", "qx1", check=False).returncode == 0:
                break
            time.sleep(0.1)
        self.assertIn("TAP qx1", self.cp_output())
        sh("ip", "-n", self.c, "addr", "add", "198.51.100.1/24", "dev", "qx1")
        self.wait_carrier()
        r = self.ping(self.h1, "198.51.100.2")
        self.assertIn(" 0% packet loss", r, r)


class CpVlan(CpLab):
    """Subinterface 200 is VLAN 100 on port 0; the kernel sees it untagged
    as the TAP qx0.100."""
    cp_extra = ("--vlan", "200,parent=0,id=100")

    def test_kernel_answers_on_the_subinterface_tagged(self):
        from scapy.all import ARP, Dot1Q, Ether  # noqa: E402
        sh("ip", "-n", self.c, "addr", "add", "203.0.113.1/24", "dev", "qx0.100")
        mac = "02:00:00:00:03:02"
        req = Ether(dst="ff:ff:ff:ff:ff:ff", src=mac) / Dot1Q(vlan=100) / ARP(
            op=1, hwsrc=mac, psrc="203.0.113.2", pdst="203.0.113.1")
        # The capture sees the frame with its tag taken off (the filter
        # matches the ARP behind it); scapy puts the tag back from the
        # packet's metadata.
        sniffer = self.sniffer(self.h1, "eth0", f"ether src {RMAC0} and arp", 1, 6)
        self.nsrun(self.h1, PY, TOOL, "send-hex", "eth0", bytes(req).hex())
        out, _ = sniffer.communicate(timeout=15)
        replies = [f for f in (Ether(bytes.fromhex(h)) for h in out.split()) if ARP in f and f[ARP].op == 2]
        self.assertTrue(replies, f"no tagged ARP reply\n{out}\n{self.cp_output()}")
        rep = replies[0]
        self.assertEqual(rep[Dot1Q].vlan, 100)
        self.assertEqual(rep[ARP].psrc, "203.0.113.1")
        self.assertEqual(rep.src, RMAC0)
        # The kernel learned the host on the subinterface; quarx got it as a
        # neighbour behind port 200.
        self.wait_synced(lambda l: "1 neighbours" in l or "2 neighbours" in l)


if __name__ == "__main__":
    unittest.main()
