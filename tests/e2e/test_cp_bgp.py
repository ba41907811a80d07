"""quarx-cp with a routing daemon: BIRD in the control namespace peers over
BGP through a TAP with BIRD on a host; the routes it learns go into the
kernel, from there into quarx, and traffic follows them."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CpLab  # noqa: E402
from qxlab import sh  # noqa: E402

ROUTER_CONF = """
router id 198.51.100.1;
protocol device { }
protocol kernel { ipv4 { import none; export all; }; }
protocol bgp toward_host {
  local 198.51.100.1 as 65001;
  neighbor 198.51.100.2 as 65002;
  hold time 9;
  ipv4 { import all; export none; };
}
"""
HOST_CONF = """
router id 198.51.100.2;
protocol device { }
protocol static nets { ipv4; route 203.0.113.0/24 blackhole; }
protocol bgp toward_router {
  local 198.51.100.2 as 65002;
  neighbor 198.51.100.1 as 65001;
  hold time 9;
  ipv4 { import none; export all; };
}
"""


class CpBgp(CpLab):
    def kernel_route(self, present, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            out = sh("ip", "-n", self.c, "route", "show", "203.0.113.0/24", capture=True)
            if ("proto bird" in out) == present:
                return
            time.sleep(0.2)
        self.fail(f"route 203.0.113.0/24 {'never came' if present else 'never went'}; "
                  f"{sh('ip', '-n', self.c, 'route', capture=True)}")

    def test_learned_route_flows_and_withdrawn_route_stops(self):
        sh("ip", "-n", self.h2, "addr", "add", "203.0.113.2/32", "dev", "lo")
        self.bird(self.c, ROUTER_CONF)
        host_sock = self.bird(self.h2, HOST_CONF)
        self.kernel_route(True)
        self.ping(self.h1, "203.0.113.2")  # resolves the gateway
        r = self.ping(self.h1, "203.0.113.2")
        self.assertIn(" 0% packet loss", r, r)
        self.assertEqual(set(re.findall(r"ttl=(\d+)", r)), {"63"}, f"not forwarded by quarx alone\n{r}")
        sh("ip", "netns", "exec", self.h2, "birdc", "-s", host_sock, "disable", "nets")
        self.kernel_route(False)
        self.wait_synced(lambda l: True)
        time.sleep(0.3)
        r = self.ping(self.h1, "203.0.113.2", count=2)
        self.assertIn("100% packet loss", r, r)


if __name__ == "__main__":
    unittest.main()
