"""A large table through quarx-cp: routes installed in the kernel with
ip -batch stream into quarx without waiting per route. Prints the time
from the first route to the last one applied by the data plane, the rate
and quarx-cp's resident memory; QUARX_CP_ROUTES sets the table size."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CpLab  # noqa: E402
from qxlab import sh  # noqa: E402

ROUTES = int(os.environ.get("QUARX_CP_ROUTES", "100000"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class CpScale(CpLab):
    def synced_at(self, want_routes, timeout):
        line = self.wait_synced(lambda l: int(re.search(r"in sync: (\d+) routes", l).group(1)) >= want_routes,
                                timeout)
        return float(re.search(r"at ([0-9.]+)", line).group(1))

    def test_large_table_streams_into_quarx(self):
        mac = self.nsrun(self.h2, "cat", "/sys/class/net/eth0/address").strip()
        sh("ip", "-n", self.c, "-6", "neigh", "replace", "2001:db8:2::2", "lladdr", mac, "dev", "qx1",
           "nud", "permanent")
        batch = os.path.join("/tmp", f"{self.tag}-routes")
        with open(batch, "w") as f:
            for i in range(ROUTES):
                f.write(f"route add 2001:db8:{0x100 + (i >> 16):x}:{i & 0xffff:x}::/64 via 2001:db8:2::2 dev qx1\n")
        self.addCleanup(os.remove, batch)
        start = time.time()
        sh("ip", "-n", self.c, "-6", "-batch", batch, timeout=300)
        installed = time.time()
        done = self.synced_at(ROUTES, timeout=300)
        took = done - start
        rss = rss_kib(self.cp.pid)
        print(f"\n{ROUTES} routes: kernel {installed - start:.2f} s, in quarx {took:.2f} s after the first "
              f"({ROUTES / took:.0f} routes/s), quarx-cp RSS {rss / 1024:.1f} MiB", file=sys.stderr)
        # A single change on top of the full table.
        time.sleep(0.5)
        last = self.cp_output().splitlines()[-1]
        have = int(re.search(r"in sync: (\d+) routes", last).group(1))
        t0 = time.time()
        sh("ip", "-n", self.c, "-6", "route", "add", "2001:db8:ffff::/48", "via", "2001:db8:2::2", "dev", "qx1")
        at = self.synced_at(have + 1, timeout=10)
        line = self.cp_output().splitlines()[-1]
        print(f"single route: applied {at - t0:.3f} s after ip returned ({line})", file=sys.stderr)
        # Traffic follows a route from the middle of the table.
        sh("ip", "-n", self.h2, "addr", "add", "2001:db8:100:7::2/128", "dev", "lo")
        self.ping(self.h1, "2001:db8:100:7::2")
        r = self.ping(self.h1, "2001:db8:100:7::2")
        self.assertIn(" 0% packet loss", r, r)


if __name__ == "__main__":
    unittest.main()
