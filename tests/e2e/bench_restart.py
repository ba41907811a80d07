"""Not a CI test: measures the forwarding gap of restarts with a large
table. h1 pings h2 every 10 ms through quarx while, first, quarx-cp is
restarted (and with it quarx-host, whose session ends with its
controller), then quarx-host alone. The first quarx-cp restart keeps nothing
but the persistent TAPs, a third one has the TAPs' files held as systemd's
file descriptor store would. Prints for each the longest run of
lost replies, and when forwarding resumed counted from the moment the new
data plane connected to quarx-cp; and whether the kernel kept every route,
address and neighbour. QUARX_CP_ROUTES sets the table size (default
100000 IPv6 /64s via h2).

    cd tests/e2e && QUARX_BUILD=$PWD/../../build python3 -m unittest -v bench_restart
"""
import datetime
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from qxlab import sh  # noqa: E402
from test_cp_restart import FdStoreLab  # noqa: E402

ROUTES = int(os.environ.get("QUARX_CP_ROUTES", "100000"))
INTERVAL = 0.01


def stamp(line):
    """The time of a quarx-cp log line (ISO 8601 UTC) as a Unix time."""
    m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})Z ", line)
    return datetime.datetime.fromisoformat(m.group(1)).replace(tzinfo=datetime.timezone.utc).timestamp()


class RestartGap(FdStoreLab):
    def kernel(self):
        count = lambda *a: len(sh("ip", "-n", self.c, *a, capture=True).splitlines())  # noqa: E731
        return {"routes6": count("-6", "route", "show"), "routes4": count("-4", "route", "show"),
                "addresses": count("addr", "show"),
                "neighbours": count("neigh", "show", "nud", "permanent", "nud", "reachable", "nud", "stale")}

    def replies(self, since):
        with open(self.pinglog) as f:
            text = f.read()
        return [float(t) for t in re.findall(r"^\[([0-9.]+)\] \d+ bytes from", text, flags=re.M)
                if float(t) >= since]

    def synced(self, n, timeout=300):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            lines = [l for l in self.cp_output().splitlines() if "in sync:" in l][n:]
            for l in lines:
                if int(re.search(r"in sync: (\d+) routes", l).group(1)) >= ROUTES:
                    return l
            time.sleep(0.1)
        self.fail("no sync after the restart")

    def report(self, what, t0, connects):
        # Let the stream run on a little after the sync, then look back.
        time.sleep(1.0)
        got = self.replies(t0 - 1.0)
        gaps = [(b - a, a, b) for a, b in zip(got, got[1:])]
        gap, before, after = max(gaps)
        connected = [stamp(l) for l in self.cp_output().splitlines()[connects:] if "data plane connected" in l]
        since = after - connected[-1] if connected else float("nan")
        print(f"\n{what}: longest gap {gap:.3f} s ({int(gap / INTERVAL) - 1} pings lost); forwarding resumed "
              f"{since:.3f} s after the new data plane connected", file=sys.stderr)

    def test_restart_gaps(self):
        mac = self.nsrun(self.h2, "cat", "/sys/class/net/eth0/address").strip()
        sh("ip", "-n", self.c, "-6", "neigh", "replace", "2001:db8:2::2", "lladdr", mac, "dev", "qx1",
           "nud", "permanent")
        batch = os.path.join("/tmp", f"{self.tag}-routes")
        with open(batch, "w") as f:
            for i in range(ROUTES):
                f.write(f"route add 2001:db8:{0x100 + (i >> 16):x}:{i & 0xffff:x}::/64 via 2001:db8:2::2 dev qx1\n")
        self.addCleanup(os.remove, batch)
        sh("ip", "-n", self.c, "-6", "-batch", batch, timeout=300)
        # (203.0.113.2 behind h2 and its route are the lab's.)
        self.synced(0)
        self.pinglog = os.path.join("/tmp", f"{self.tag}-ping")
        self.addCleanup(os.remove, self.pinglog)
        log = open(self.pinglog, "w")
        self.closers.append(log)
        self.procs.append(subprocess.Popen(["ip", "netns", "exec", self.h1, "stdbuf", "-oL", "ping", "-D", "-n", "-i", str(INTERVAL),
                                            "203.0.113.2"], stdout=log, stderr=subprocess.STDOUT))
        end = time.monotonic() + 20
        while not self.replies(0) and time.monotonic() < end:
            time.sleep(0.1)
        time.sleep(1.0)
        print(f"\n{ROUTES} IPv6 routes; kernel before: {self.kernel()}", file=sys.stderr)

        # quarx-cp restarted; quarx-host follows it, as under systemd. First
        # with nothing kept but the persistent TAPs, then with systemd's
        # store holding their files.
        self.collect()
        self.forget()
        self.restart("quarx-cp and quarx-host restarted", True)
        self.restart("quarx-host restarted alone", False)
        self.collect()
        self.passing = dict(self.store)
        self.restart("quarx-cp and quarx-host restarted, the TAPs kept by systemd's store", True)

    def restart(self, what, cp_too):
        n = self.cp_output().count("in sync:")
        lines = len(self.cp_output().splitlines())
        t0 = time.time()
        first = self.cp if cp_too else self.host
        first.terminate()
        first.wait(timeout=10)
        if cp_too:
            self.host.wait(timeout=10)  # its session ended with its controller
            self.start_cp()
        self.start_host()
        self.synced(n)
        self.report(what, t0, lines)
        print(f"kernel after: {self.kernel()}", file=sys.stderr)

if __name__ == "__main__":
    unittest.main()
