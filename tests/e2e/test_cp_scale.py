"""A large table through quarx-cp: routes installed in the kernel with
ip -batch stream into quarx without waiting per route. Prints the time
from the first route to the last one applied by the data plane, the rate
and quarx-cp's resident memory. QUARX_CP_ROUTES sets the table size;
QUARX_CP_FAMILY=4 uses IPv4 blackhole /32s spread over as many kernel
tables (each feeding a VRF of its own) as the documentation ranges need,
instead of IPv6 /64s via a neighbour."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CpLab  # noqa: E402
from qxlab import sh  # noqa: E402

ROUTES = int(os.environ.get("QUARX_CP_ROUTES", "100000"))
FAMILY = os.environ.get("QUARX_CP_FAMILY", "6")
V4_NETS = ("192.0.2", "198.51.100", "203.0.113")
V4_TABLES = (ROUTES + 767) // 768


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class CpScale(CpLab):
    def setUp(self):
        if FAMILY == "4":
            path = f"/tmp/qxcp-scale-{os.getpid()}.conf"
            with open(path, "w") as f:
                for t in range(V4_TABLES):
                    f.write(f"table {1000 + t} vrf {1000 + t}\n")
            self.addCleanup(os.remove, path)
            self.cp_extra = ("--config", path)
        super().setUp()

    def batch_lines(self):
        if FAMILY == "4":
            for i in range(ROUTES):
                net, host = V4_NETS[(i // 256) % 3], i % 256
                yield f"route add blackhole {net}.{host}/32 table {1000 + i // 768}\n"
        else:
            for i in range(ROUTES):
                yield f"route add 2001:db8:{0x100 + (i >> 16):x}:{i & 0xffff:x}::/64 via 2001:db8:2::2 dev qx1\n"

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
            f.writelines(self.batch_lines())
        self.addCleanup(os.remove, batch)
        start = time.time()
        sh("ip", "-n", self.c, f"-{FAMILY}", "-batch", batch, timeout=300)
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
        # A data plane that reconnects gets the whole table replayed.
        self.host.terminate()
        self.host.wait(timeout=5)
        self.procs.remove(self.host)
        n = self.cp_output().count("in sync:")
        t0 = time.time()
        self.start_host()
        end = time.monotonic() + 300
        while time.monotonic() < end:
            lines = [l for l in self.cp_output().splitlines() if "in sync:" in l][n:]
            if lines:
                break
            time.sleep(0.05)
        self.assertTrue(lines, "no replay after the reconnect")
        at = float(re.search(r"at ([0-9.]+)", lines[0]).group(1))
        print(f"replay to a new data plane: {at - t0:.2f} s from its start ({lines[0]})", file=sys.stderr)
        if FAMILY == "4":
            return
        self.wait_carrier()
        # Traffic follows a route from the middle of the table.
        sh("ip", "-n", self.h2, "addr", "add", "2001:db8:100:7::2/128", "dev", "lo")
        self.ping(self.h1, "2001:db8:100:7::2")
        r = self.ping(self.h1, "2001:db8:100:7::2")
        self.assertIn(" 0% packet loss", r, r)


class CpOverrun(CpLab):
    """A netlink buffer far too small for a burst of changes: the events
    lost in the overruns are made good by dumps."""
    cp_extra = ("--netlink-buffer", "8192")

    def routes_settle_at(self, want, timeout=60):
        self.synced_at(0, 1)  # the lab is up
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            last = [l for l in self.cp_output().splitlines() if "in sync:" in l][-1]
            if int(re.search(r"in sync: (\d+) routes", last).group(1)) == want:
                return
            time.sleep(0.2)
        self.fail(f"quarx-cp did not settle at {want} routes:\n{self.cp_output()[-2000:]}")

    synced_at = CpScale.synced_at

    def test_overruns_resync_by_dump(self):
        base = int(re.search(r"in sync: (\d+) routes", self.wait_synced(lambda l: "6 addresses" in l)).group(1))
        batch = os.path.join("/tmp", f"{self.tag}-burst")
        with open(batch, "w") as f:
            f.writelines(f"route add blackhole 2001:db8:{0x200 + (i >> 16):x}:{i & 0xffff:x}::/64\n" for i in range(20000))
        self.addCleanup(os.remove, batch)
        sh("ip", "-n", self.c, "-6", "-batch", batch, timeout=120)
        self.routes_settle_at(base + 20000)
        with open(batch, "w") as f:
            f.writelines(f"route del blackhole 2001:db8:{0x200 + (i >> 16):x}:{i & 0xffff:x}::/64\n" for i in range(0, 20000, 2))
        sh("ip", "-n", self.c, "-6", "-batch", batch, timeout=120)
        self.routes_settle_at(base + 10000)
        self.cp.terminate()
        self.cp.wait(timeout=5)
        m = re.search(r"netlink overruns (\d+), dumps (\d+)", self.cp_output())
        self.assertTrue(m and int(m.group(1)) > 0, f"no overrun happened; the test proves nothing\n{self.cp_output()[-500:]}")
        self.assertGreater(int(m.group(2)), 2)


if __name__ == "__main__":
    unittest.main()
