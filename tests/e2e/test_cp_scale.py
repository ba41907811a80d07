"""A large table through quarx-cp: routes installed in the kernel with
ip -batch stream into quarx without waiting per route. Prints the time
from the first route to the last one applied by the data plane, the rate
and quarx-cp's resident memory, the same for a table already in the kernel
when quarx-cp starts (its dump) and for one that BIRD installs, and how
long a single route change takes to start and to stop traffic through
quarx. QUARX_CP_ROUTES sets the table size; QUARX_CP_FAMILY=4 uses IPv4
blackhole /32s spread over as many kernel tables (each feeding a VRF of its
own) as the documentation ranges need, instead of IPv6 /64s via a
neighbour (the dump and BIRD tables are always IPv4)."""
import os
import re
import socket
import statistics
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CpLab  # noqa: E402
from qxlab import inns, sh  # noqa: E402

ROUTES = int(os.environ.get("QUARX_CP_ROUTES", "100000"))
FAMILY = os.environ.get("QUARX_CP_FAMILY", "6")
V4_NETS = ("192.0.2", "198.51.100", "203.0.113")
V4_TABLES = (ROUTES + 767) // 768
CHANGES = 8  # route add/delete rounds timed by traffic
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def v4_route(i):
    """The i-th IPv4 /32 of the large tables and its kernel table."""
    return f"{V4_NETS[(i // 256) % 3]}.{i % 256}/32", 1000 + i // 768


def figures(xs):
    xs = sorted(xs)
    return f"min {xs[0] * 1000:.1f} / median {statistics.median(xs) * 1000:.1f} / max {xs[-1] * 1000:.1f} ms"


class Sniffer:
    """Kernel receive times and hop limits of the ICMPv6 echo requests to
    dst that arrive on ifname in namespace ns."""

    def __init__(self, ns, ifname, dst):
        with inns(ns):
            self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86DD))
        self.sock.bind((ifname, 0))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.settimeout(0.2)
        self.dst = socket.inet_pton(socket.AF_INET6, dst)
        self.seen = []  # (time, hop limit)
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                frame, anc, _, _ = self.sock.recvmsg(256, 64)
            except socket.timeout:
                continue
            if len(frame) < 62 or frame[20] != 58 or frame[38:54] != self.dst or frame[54] != 128:
                continue
            ts = next((struct.unpack("qq", d[:16]) for lvl, typ, d in anc
                       if lvl == socket.SOL_SOCKET and typ == SO_TIMESTAMPNS), None)
            self.seen.append((ts[0] + ts[1] * 1e-9 if ts else time.time(), frame[21]))

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class RouteSocket:
    """ip route add/del of one IPv6 route via a gateway, on rtnetlink in
    namespace ns, so the time of the kernel's acknowledgement is known
    without a process start and exit around it."""

    def __init__(self, ns, dev):
        with inns(ns):
            self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)  # NETLINK_ROUTE
            self.oif = socket.if_nametoindex(dev)
        self.sock.bind((0, 0))
        self.sock.settimeout(5)
        self.seq = 0

    def change(self, add, prefix, gateway):
        """Returns the time at which the kernel acknowledged the change."""
        net, plen = prefix.split("/")
        attrs = b"".join(struct.pack("HH", 4 + len(v), t) + v for t, v in (
            (1, socket.inet_pton(socket.AF_INET6, net)),  # RTA_DST
            (5, socket.inet_pton(socket.AF_INET6, gateway)),  # RTA_GATEWAY
            (4, struct.pack("I", self.oif))))  # RTA_OIF
        # rtmsg: main table; an add is a unicast route of protocol boot, as ip makes it
        rtm = struct.pack("BBBBBBBBI", socket.AF_INET6, int(plen), 0, 0, 254, 3 if add else 0,
                          0 if add else 255, 1 if add else 0, 0)
        flags = 0x1 | 0x4 | (0x600 if add else 0)  # REQUEST, ACK (+ CREATE, EXCL)
        self.seq += 1
        body = rtm + attrs
        self.sock.send(struct.pack("IHHII", 16 + len(body), 24 if add else 25, flags, self.seq, 0) + body)
        while True:
            reply = self.sock.recv(4096)
            at = time.time()
            _, typ, _, seq, _ = struct.unpack_from("IHHII", reply)
            if typ == 2 and seq == self.seq:  # NLMSG_ERROR: the acknowledgement
                err = struct.unpack_from("i", reply, 16)[0]
                if err:
                    raise OSError(-err, f"route {'add' if add else 'del'} {prefix}: {os.strerror(-err)}")
                return at

    def close(self):
        self.sock.close()


class ScaleLab(CpLab):
    def v4_tables(self):
        """Maps a kernel table (and VRF) of its own to every 768 IPv4 routes."""
        path = f"/tmp/qxcp-scale-{os.getpid()}.conf"
        with open(path, "w") as f:
            for t in range(V4_TABLES):
                f.write(f"table {1000 + t} vrf {1000 + t}\n")
        self.addCleanup(os.remove, path)
        self.cp_extra = ("--config", path)

    def synced_at(self, want_routes, timeout):
        line = self.wait_synced(lambda l: int(re.search(r"in sync: (\d+) routes", l).group(1)) >= want_routes,
                                timeout)
        return float(re.search(r"at ([0-9.]+)", line).group(1))

    def routes_in_sync(self):
        last = [l for l in self.cp_output().splitlines() if "in sync:" in l][-1]
        return int(re.search(r"in sync: (\d+) routes", last).group(1))

    def v4_batch(self):
        batch = os.path.join("/tmp", f"{self.tag}-routes")
        with open(batch, "w") as f:
            for i in range(ROUTES):
                prefix, table = v4_route(i)
                f.write(f"route add blackhole {prefix} table {table}\n")
        self.addCleanup(os.remove, batch)
        return batch


class CpScale(ScaleLab):
    def setUp(self):
        if FAMILY == "4":
            self.v4_tables()
        super().setUp()

    def v6_batch(self):
        batch = os.path.join("/tmp", f"{self.tag}-routes")
        with open(batch, "w") as f:
            for i in range(ROUTES):
                f.write(f"route add 2001:db8:{0x100 + (i >> 16):x}:{i & 0xffff:x}::/64 via 2001:db8:2::2 dev qx1\n")
        self.addCleanup(os.remove, batch)
        return batch

    def test_large_table_streams_into_quarx(self):
        mac = self.nsrun(self.h2, "cat", "/sys/class/net/eth0/address").strip()
        sh("ip", "-n", self.c, "-6", "neigh", "replace", "2001:db8:2::2", "lladdr", mac, "dev", "qx1",
           "nud", "permanent")
        batch = self.v4_batch() if FAMILY == "4" else self.v6_batch()
        start = time.time()
        sh("ip", "-n", self.c, f"-{FAMILY}", "-batch", batch, timeout=300)
        installed = time.time()
        done = self.synced_at(ROUTES, timeout=300)
        took = done - start
        rss = rss_kib(self.cp.pid)
        print(f"\n{ROUTES} routes: kernel {installed - start:.2f} s, in quarx {took:.2f} s after the first "
              f"({ROUTES / took:.0f} routes/s), quarx-cp RSS {rss / 1024:.1f} MiB", file=sys.stderr)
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
        self.wait_carrier()
        if FAMILY != "4":
            # Traffic follows a route from the middle of the table.
            sh("ip", "-n", self.h2, "addr", "add", "2001:db8:100:7::2/128", "dev", "lo")
            self.ping(self.h1, "2001:db8:100:7::2")
            r = self.ping(self.h1, "2001:db8:100:7::2")
            self.assertIn(" 0% packet loss", r, r)
        self.single_changes_by_traffic()

    def single_changes_by_traffic(self):
        """On top of the full table, h1 pings an address that only
        2001:db8:ffff::/48 covers every millisecond; h2 notes when each
        request arrives and its hop limit: 63 came through quarx alone, 62
        through the kernel as well. Adding the route starts quarx's traffic,
        deleting it stops it; timed from the kernel's acknowledgement of
        the change (the moment ip route would return)."""
        sh("ip", "-n", self.h2, "addr", "add", "2001:db8:ffff::2/128", "dev", "lo")
        # h2's replies go back through quarx: h1 must be a resolved neighbour.
        self.ping(self.h1, "2001:db8:2::2", count=2)
        sniff = Sniffer(self.h2, "eth0", "2001:db8:ffff::2")
        pinger = self.popen_ns(self.h1, "ping", "-6", "-q", "-i", "0.001", "2001:db8:ffff::2")
        route = RouteSocket(self.c, "qx1")

        def quarx_after(t):
            return [at for at, hlim in sniff.seen if at > t and hlim == 63]

        def wait(pred, what):
            end = time.monotonic() + 5
            while time.monotonic() < end:
                if pred():
                    return
                time.sleep(0.01)
            self.fail(what)

        adds, dels = [], []
        try:
            for _ in range(CHANGES):
                before = time.time()
                t = route.change(True, "2001:db8:ffff::/48", "2001:db8:2::2")
                wait(lambda: quarx_after(before), "no traffic through quarx after the route was added")
                adds.append(quarx_after(before)[0] - t)
                time.sleep(0.05)
                t = route.change(False, "2001:db8:ffff::/48", "2001:db8:2::2")
                # Stopped: nothing through quarx for 100 ms.
                wait(lambda: time.time() - max(quarx_after(0)) > 0.1, "traffic through quarx did not stop")
                dels.append(max(quarx_after(0)) - t)
                time.sleep(0.05)
            self.assertIsNone(pinger.poll(), "the pings ended: the stops prove nothing")
        finally:
            pinger.terminate()
            sniff.close()
            route.close()
        kernel = sum(1 for _, hlim in sniff.seen if hlim == 62)
        print(f"single route by traffic (1 ms pings, {CHANGES} rounds): add to first packet through quarx "
              f"{figures(adds)}; delete to last packet {figures(dels)}; {kernel} packets forwarded by the "
              f"kernel meanwhile", file=sys.stderr)


class CpScaleDump(ScaleLab):
    """The IPv4 table is in the kernel before quarx-cp starts: it arrives by
    quarx-cp's first dump and is sent once the data plane greets."""

    def setUp(self):
        self.v4_tables()
        super().setUp()

    def before_cp(self):
        start = time.time()
        sh("ip", "-n", self.c, "-4", "-batch", self.v4_batch(), timeout=300)
        self.kernel_took = time.time() - start
        self.cp_started = time.time()

    def start_host(self):
        self.host_started = time.time()
        super().start_host()

    def test_table_in_the_kernel_reaches_quarx(self):
        done = self.synced_at(ROUTES, timeout=300)
        took = done - self.host_started
        print(f"\n{ROUTES} IPv4 routes already in the kernel (ip -batch {self.kernel_took:.2f} s): in quarx "
              f"{done - self.cp_started:.2f} s after quarx-cp started, {took:.2f} s after the data plane "
              f"({ROUTES / took:.0f} routes/s), quarx-cp RSS {rss_kib(self.cp.pid) / 1024:.1f} MiB", file=sys.stderr)


class CpScaleBird(ScaleLab):
    """BIRD's static protocols install the IPv4 table into the kernel."""

    def setUp(self):
        self.v4_tables()
        super().setUp()

    def test_bird_table_reaches_quarx(self):
        # The lab's own addresses and connected prefixes are in quarx.
        self.wait_synced(lambda l: "6 addresses" in l)
        time.sleep(0.5)
        base = self.routes_in_sync()
        conf = ["router id 198.51.100.1;", "protocol device { }"]
        for t in range(V4_TABLES):
            conf.append(f"ipv4 table t{t};")
            conf.append(f"protocol kernel k{t} {{ kernel table {1000 + t}; ipv4 {{ table t{t}; import none; "
                        f"export all; }}; }}")
            conf.append(f"protocol static s{t} {{ ipv4 {{ table t{t}; }};")
            conf.extend(f"  route {v4_route(i)[0]} blackhole;" for i in range(t * 768, min(ROUTES, t * 768 + 768)))
            conf.append("}")
        start = time.time()
        self.bird(self.c, "\n".join(conf) + "\n")
        done = self.synced_at(base + ROUTES, timeout=300)
        # The first burst's line: BIRD has parsed its configuration and started exporting.
        first = self.synced_at(base + 1, timeout=1)
        took = done - first
        print(f"\n{ROUTES} IPv4 routes from BIRD static protocols: in quarx {done - start:.2f} s after BIRD "
              f"started, {took:.2f} s after the first burst ({ROUTES / took:.0f} routes/s), "
              f"quarx-cp RSS {rss_kib(self.cp.pid) / 1024:.1f} MiB", file=sys.stderr)


class CpOverrun(ScaleLab):
    """A netlink buffer far too small for a burst of changes: the events
    lost in the overruns are made good by dumps."""
    cp_extra = ("--netlink-buffer", "8192")

    def routes_settle_at(self, want, timeout=60):
        self.synced_at(0, 1)  # the lab is up
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.routes_in_sync() == want:
                return
            time.sleep(0.2)
        self.fail(f"quarx-cp did not settle at {want} routes:\n{self.cp_output()[-2000:]}")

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
