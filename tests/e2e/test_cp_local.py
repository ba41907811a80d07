"""What the router's own control plane sees through quarx under quarx-cp:
single-hop BFD and GTSM (both want the sender's TTL of 255 on arrival)
between BIRD behind the TAPs and FRR on a host, and a port's carrier
followed by its TAP as it changes."""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CpLab  # noqa: E402
from qxlab import sh  # noqa: E402

FRR = "/usr/lib/frr"

ROUTER_CONF = """
router id 198.51.100.1;
protocol device { }
protocol bfd {
  interface "qx1" { min rx interval 100 ms; min tx interval 100 ms; };
  neighbor 198.51.100.2 dev "qx1";
}
protocol bgp gtsm {
  local 198.51.100.1 as 65001;
  neighbor 198.51.100.2 as 65002;
  ttl security on;
  hold time 9;
  connect retry time 1;
  ipv4 { import none; export none; };
}
"""

BFDD_CONF = """
bfd
 peer 198.51.100.1 interface eth0
  receive-interval 100
  transmit-interval 100
 !
!
"""

BGPD_CONF = """
router bgp 65002
 bgp router-id 198.51.100.2
 no bgp ebgp-requires-policy
 neighbor 198.51.100.1 remote-as 65001
 neighbor 198.51.100.1 ttl-security hops 1
 neighbor 198.51.100.1 timers 3 9
 neighbor 198.51.100.1 timers connect 1
!
"""


class CpControlPlane(CpLab):
    def frr(self, ns, daemons):
        """Starts zebra and the given FRR daemons (name -> config) in ns."""
        if not os.path.exists(f"{FRR}/zebra"):
            self.fail("FRR is not installed (scripts/deps)")
        d = os.path.join("/tmp", f"{self.tag}-frr")
        os.makedirs(d, exist_ok=True)
        shutil.chown(d, "frr", "frr")  # the daemons drop to user frr
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        for name, conf in [("zebra", "hostname h2\n")] + list(daemons.items()):
            path = os.path.join(d, f"{name}.conf")
            with open(path, "w") as f:
                f.write(conf)
            extra = ["--bfdctl", os.path.join(d, "bfdd.sock")] if name == "bfdd" else []
            self.popen_ns(ns, f"{FRR}/{name}", "-f", path, "-i", os.path.join(d, f"{name}.pid"),
                          "-z", os.path.join(d, "zserv.api"), "--vty_socket", d, "-A", "127.0.0.1", "-P", "0", *extra)
            if name == "zebra":
                self.wait_for(lambda: os.path.exists(os.path.join(d, "zserv.api")), "zebra's socket")

    def wait_for(self, cond, what, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if cond():
                return
            time.sleep(0.1)
        self.fail(f"{what} never came")

    def birdc(self, sock, *cmd):
        return self.nsrun(self.c, "birdc", "-s", sock, *cmd, check=False)

    def test_bfd_and_gtsm_sessions_come_up(self):
        sock = self.bird(self.c, ROUTER_CONF)
        self.frr(self.h2, {"bfdd": BFDD_CONF, "bgpd": BGPD_CONF})
        self.wait_for(lambda: "Up" in self.birdc(sock, "show", "bfd", "sessions"), "the BFD session",
                      timeout=30)
        self.wait_for(lambda: "Established" in self.birdc(sock, "show", "protocols", "gtsm"),
                      "the GTSM BGP session", timeout=30)

    def carrier(self, dev):
        out = sh("ip", "-n", self.c, "-o", "link", "show", dev, capture=True)
        return "NO-CARRIER" not in out and "LOWER_UP" in out

    def wait_carrier_is(self, dev, on, timeout=10):
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            if self.carrier(dev) == on:
                return time.monotonic() - start
            time.sleep(0.002)
        self.fail(f"{dev} never showed carrier {'on' if on else 'off'}")

    def test_tap_follows_a_carrier_flap(self):
        for on in (False, True, False, True):
            # h2's end of the link: quarx's port r1 loses its carrier with it.
            sh("ip", "-n", self.h2, "link", "set", "eth0", "up" if on else "down")
            took = self.wait_carrier_is("qx1", on)
            print(f"\n  qx1 carrier {'on' if on else 'off'} after {took * 1000:.0f} ms", file=sys.stderr)
        self.assertTrue(self.carrier("qx0"), "the other TAP kept its carrier")


if __name__ == "__main__":
    unittest.main()
