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
        ctl.sync()
        out = self.nsrun(h1, "ping", "-c", "3", "-i", "0.2", "-W", "2", "192.0.2.11", check=False)
        self.assertIn(" 0% packet loss", out, out)

    def vxlan_with_the_kernel(self, fam):
        """A bridge extended over VXLAN to the kernel's VTEP, created as
        users create one: the kernel picks each frame's UDP source port
        from a hash of the inner flow, so every inner address answers from
        a port of its own, none of them our remote port."""
        h1, r, v = self.ns("h1"), self.ns("r"), self.ns("v")
        self.link(r, "r0", h1, "eth0", None, H1MAC)
        self.link(r, "r1", v, "eth0", R1MAC, VMAC)
        sh("ip", "-n", h1, "addr", "add", "192.0.2.10/24", "dev", "eth0")
        if fam == 4:
            local, remote, plen = "198.51.100.1", "198.51.100.2", 24
        else:
            local, remote, plen = "2001:db8:100::1", "2001:db8:100::2", 64
            sh("ip", "netns", "exec", v, "sysctl", "-qw", "net.ipv6.conf.eth0.accept_dad=0")
        sh("ip", "-n", v, "addr", "add", f"{remote}/{plen}", "dev", "eth0")
        static_neigh(v, local, R1MAC)
        # Over IPv6 quarx sends the outer UDP checksum as 0, as tunnels may
        # (RFC 6935); Linux takes such frames only when told to.
        extra = ["udp6zerocsumrx"] if fam == 6 else []
        sh("ip", "-n", v, "link", "add", "vxlan0", "type", "vxlan", "id", "42", "local", remote,
           "remote", local, "dstport", "4789", *extra)
        sh("ip", "-n", v, "link", "set", "vxlan0", "address", VXMAC, "up")
        inner = [f"192.0.2.{20 + i}" for i in range(8)]
        for a in inner:
            sh("ip", "-n", v, "addr", "add", f"{a}/24", "dev", "vxlan0")
            static_neigh(h1, a, VXMAC)
        static_neigh(v, "192.0.2.10", H1MAC, "vxlan0")
        ctl = self.router(r, ["r0", "r1"], CpuWire(r))
        ctl.send("portbridge add 0 1",
                 "portvrf add 1 1",
                 f"myaddr{fam} add {local} {32 if fam == 4 else 128} 0 1",
                 f"neigh{fam} add 4097 {remote} {VMAC} 1 {R1MAC} 1",
                 "portbridge add 200 1",
                 f"bridgemac add 1 {H1MAC} 0",
                 f"bridgevxlan{fam} add 1 {VXMAC} {local} {remote} 4097 42 1 200 4789 4789")
        # The commands are applied in order: once a ping gets through, all are.
        self.wait_ping(h1, inner[0])
        for a in inner:
            out = self.nsrun(h1, "ping", "-c", "3", "-i", "0.2", "-W", "2", a, check=False)
            self.assertIn(" 0% packet loss", out, f"{a}: {out}")

    def wait_ping(self, ns, addr, deadline=10):
        end = time.monotonic() + deadline
        while True:
            out = self.nsrun(ns, "ping", "-c", "1", "-W", "1", addr, check=False)
            if " 0% packet loss" in out or time.monotonic() > end:
                return
            time.sleep(0.1)

    def test_vxlan_with_the_kernel_over_ipv4(self):
        self.vxlan_with_the_kernel(4)

    def test_vxlan_with_the_kernel_over_ipv6(self):
        self.vxlan_with_the_kernel(6)

if __name__ == "__main__":
    unittest.main()
