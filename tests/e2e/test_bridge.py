"""Bridging across quarx-host: two stations on one bridge domain, and a
bridge extended over VXLAN to the Linux kernel's own vxlan device."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from qxlab import Lab, CpuWire, sh  # noqa: E402

H1MAC, H2MAC, VXMAC = "02:00:00:00:0a:01", "02:00:00:00:0a:02", "02:00:00:00:0a:03"
R1MAC, VMAC = "02:00:00:00:0b:01", "02:00:00:00:0b:02"


def static_neigh(ns, addr, mac, dev="eth0"):
    sh("ip", "-n", ns, "neigh", "replace", addr, "lladdr", mac, "dev", dev, "nud", "permanent")


class Bridged(Lab):
    def test_two_stations_with_installed_macs(self):
        h1, h2, r = self.ns("h1"), self.ns("h2"), self.ns("r")
        self.link(r, "r0", h1, "eth0", None, H1MAC)
        self.link(r, "r1", h2, "eth0", None, H2MAC)
        sh("ip", "-n", h1, "addr", "add", "192.0.2.10/24", "dev", "eth0")
        sh("ip", "-n", h2, "addr", "add", "192.0.2.11/24", "dev", "eth0")
        static_neigh(h1, "192.0.2.11", H2MAC)
        static_neigh(h2, "192.0.2.10", H1MAC)
        ctl = self.router(r, ["r0", "r1"], CpuWire(r))
        ctl.send("portbridge add 0 1", "portbridge add 1 1",
                 f"bridgemac add 1 {H1MAC} 0", f"bridgemac add 1 {H2MAC} 1")
        time.sleep(0.3)
        out = self.nsrun(h1, "ping", "-c", "3", "-i", "0.2", "-W", "2", "192.0.2.11", check=False)
        self.assertIn(" 0% packet loss", out, out)

    def test_vxlan_with_the_kernel(self):
        h1, r, v = self.ns("h1"), self.ns("r"), self.ns("v")
        self.link(r, "r0", h1, "eth0", None, H1MAC)
        self.link(r, "r1", v, "eth0", R1MAC, VMAC)
        sh("ip", "-n", h1, "addr", "add", "192.0.2.10/24", "dev", "eth0")
        sh("ip", "-n", v, "addr", "add", "198.51.100.2/24", "dev", "eth0")
        static_neigh(v, "198.51.100.1", R1MAC)
        # The kernel's VTEP: source port pinned so that our tunnel record,
        # which matches the remote's UDP port, recognises its packets.
        sh("ip", "-n", v, "link", "add", "vxlan0", "type", "vxlan", "id", "42", "local", "198.51.100.2",
           "remote", "198.51.100.1", "dstport", "4789", "srcport", "4789", "4790")
        sh("ip", "-n", v, "link", "set", "vxlan0", "address", VXMAC, "up")
        sh("ip", "-n", v, "addr", "add", "192.0.2.20/24", "dev", "vxlan0")
        static_neigh(h1, "192.0.2.20", VXMAC)
        static_neigh(v, "192.0.2.10", H1MAC, "vxlan0")
        ctl = self.router(r, ["r0", "r1"], CpuWire(r))
        ctl.send("portbridge add 0 1",
                 "portvrf add 1 1",
                 "myaddr4 add 198.51.100.1 32 0 1",
                 f"neigh4 add 4097 198.51.100.2 {VMAC} 1 {R1MAC} 1",
                 "portbridge add 200 1",
                 f"bridgemac add 1 {H1MAC} 0",
                 f"bridgevxlan4 add 1 {VXMAC} 198.51.100.1 198.51.100.2 4097 42 1 200 4789 4789")
        time.sleep(0.3)
        out = self.nsrun(h1, "ping", "-c", "3", "-i", "0.2", "-W", "2", "192.0.2.20", check=False)
        self.assertIn(" 0% packet loss", out, out)


if __name__ == "__main__":
    unittest.main()
