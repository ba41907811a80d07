"""quarx-cp and what the kernel changes without telling: IPv4 routes
flushed when a link goes down or an address goes, the routes of a deleted
VRF device. quarx's own route tables (read from quarx-host's console) must
come to equal `ip route show table all` again; the time that took is
printed. Also: kernel objects quarx-cp does not map are named in its log."""
import ipaddress
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CpLab  # noqa: E402
from qxlab import sh  # noqa: E402
from test_cp_bgp import HOST_CONF, ROUTER_CONF  # noqa: E402

ROW = re.compile(r"^\s*(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(-?\d+)\s+(-?\d+)\s+(-?\d+)\s*$")
CMD_DROP = 11
# What quarx-cp installs per VRF for the kernel's own protocols.
SETUP = {("224.0.0.0", 4), ("255.255.255.255", 32), ("ff00::", 8)}

# BIRD over BGP as in test_cp_bgp, reconnecting at once after a link flap.
RETRY = "hold time 9;\n  connect retry time 1;\n  error wait time 1, 2;"
# And OSPF beside it: h2 originates 198.18.9.0/24 as an external route.
ROUTER_BIRD = ROUTER_CONF.replace("hold time 9;", RETRY) + """
protocol ospf v2 core {
  ipv4 { import all; export none; };
  area 0 { interface "qx1" { hello 1; dead 3; wait 2; }; };
}
"""
HOST_BIRD = HOST_CONF.replace("hold time 9;", RETRY) + """
protocol static onets { ipv4; route 198.18.9.0/24 blackhole; }
protocol ospf v2 core {
  ipv4 { import none; export where proto = "onets"; };
  area 0 { interface "eth0" { hello 1; dead 3; wait 2; }; };
}
"""


def cp_config(test, text):
    """quarx-cp arguments for a configuration file holding text."""
    path = os.path.join("/tmp", f"{test.tag}-cp.conf")
    with open(path, "w") as f:
        f.write(text)
    test.addCleanup(os.remove, path)
    return ("--config", path)


class CpKernelLab(CpLab):
    host_console = True

    def quarx_routes(self, timeout=10):
        """quarx's IPv4 and IPv6 routes: {(addr, len, vrf): cmd}."""
        with open(self.hostlog_path) as f:
            f.seek(0, 2)
            start = f.tell()
        self.host.stdin.write(b"4\n6\n")
        self.host.stdin.flush()
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with open(self.hostlog_path) as f:
                f.seek(start)
                text = f.read()
            at6 = text.find("            addr msk        vrf cmd")  # the IPv6 header is the wider one
            if at6 >= 0 and text.rfind("> ") > at6:
                rows = {}
                for line in text.splitlines():
                    m = ROW.match(line)
                    if m:
                        rows[(str(ipaddress.ip_address(m.group(1))), int(m.group(2)), int(m.group(3)))] = int(m.group(4))
                return rows
            time.sleep(0.05)
        self.fail(f"quarx-host's console did not answer:\n{text[-2000:]}")

    def kernel_routes(self):
        """The kernel's routes that quarx mirrors, in VRF 1: {(addr, len): is_drop}, and the
        host prefixes that are the kernel's addresses or neighbours."""
        want, hosts = {}, set()
        for fam in ("-4", "-6"):
            for r in json.loads(sh("ip", "-n", self.c, "-j", fam, "route", "show", "table", "all", capture=True)):
                if r.get("table") not in (None, "main"):
                    continue
                kind = r.get("type", "unicast")
                if kind not in ("unicast", "blackhole", "unreachable", "prohibit"):
                    continue
                dst = r["dst"]
                if dst == "default":
                    dst = "0.0.0.0/0" if fam == "-4" else "::/0"
                net = ipaddress.ip_network(dst, strict=False)
                want[(str(net.network_address), net.prefixlen)] = kind == "blackhole"
            for a in json.loads(sh("ip", "-n", self.c, "-j", fam, "addr", capture=True)):
                for i in a.get("addr_info", []):
                    hosts.add(str(ipaddress.ip_address(i["local"])))
            for n in json.loads(sh("ip", "-n", self.c, "-j", fam, "neigh", capture=True)):
                if "lladdr" in n:
                    hosts.add(str(ipaddress.ip_address(n["dst"])))
        return want, hosts

    def differences(self):
        want, hosts = self.kernel_routes()
        have = {}
        for (a, ln, vrf), cmd in self.quarx_routes().items():
            full = 128 if ":" in a else 32
            if vrf != 1 or (a, ln) in SETUP or (ln == full and a in hosts and (a, ln) not in want):
                continue
            have[(a, ln)] = cmd == CMD_DROP
        extra = sorted(f"{a}/{ln}" for a, ln in set(have) - set(want))
        missing = sorted(f"{a}/{ln}" for a, ln in set(want) - set(have))
        wrong = sorted(f"{a}/{ln}" for k, (a, ln) in ((k, k) for k in set(want) & set(have)) if want[k] != have[k])
        return extra, missing, wrong

    def wait_equal(self, what, t0=None, timeout=10):
        """Polls until quarx holds the kernel's routes; prints how long it
        took since t0 (the change)."""
        t0 = t0 or time.monotonic()
        end = t0 + timeout
        while True:
            extra, missing, wrong = self.differences()
            if not (extra or missing or wrong):
                took = time.monotonic() - t0
                print(f"\n  {what}: quarx equal to the kernel {took * 1000:.0f} ms after the change "
                      f"(polled through the console)", file=sys.stderr)
                return took
            if time.monotonic() > end:
                self.fail(f"{what}: quarx differs from the kernel: extra {extra}, missing {missing}, "
                          f"wrong kind {wrong}\n{self.cp_output()[-2000:]}")
            time.sleep(0.05)

    def kernel_has(self, pattern, fam="-4", present=True, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            out = sh("ip", "-n", self.c, fam, "route", "show", "table", "all", capture=True)
            if bool(re.search(pattern, out)) == present:
                return
            time.sleep(0.1)
        self.fail(f"kernel route {pattern} {'never came' if present else 'never went'}:\n{out}")


class CpSilentFlush(CpKernelLab):
    def static_routes(self):
        c = self.c
        sh("ip", "-n", c, "route", "add", "198.18.0.0/24", "via", "198.51.100.2")
        sh("ip", "-n", c, "route", "add", "198.18.1.0/24", "via", "192.0.2.2", "src", "198.51.100.1")
        sh("ip", "-n", c, "-6", "route", "add", "2001:db8:99::/48", "via", "2001:db8:2::2")
        sh("ip", "-n", c, "route", "add", "blackhole", "198.18.2.0/24")
        self.wait_equal("static routes in place")

    def test_link_flap_with_static_bgp_and_ospf_routes(self):
        self.bird(self.c, ROUTER_BIRD)
        self.bird(self.h2, HOST_BIRD)
        self.static_routes()
        self.kernel_has(r"203\.0\.113\.0/24 .*proto bird")
        self.kernel_has(r"198\.18\.9\.0/24 .*proto bird")
        self.wait_equal("BGP and OSPF routes in place")
        t0 = time.monotonic()
        sh("ip", "-n", self.c, "link", "set", "qx1", "down")
        self.kernel_has(r"198\.18\.0\.0/24", present=False)
        self.wait_equal("qx1 down", t0)
        self.assertIn("routes re-read (link qx1 down", self.cp_output())
        sh("ip", "-n", self.c, "link", "set", "qx1", "up")
        # The static routes are gone for good; BGP and OSPF come back by themselves.
        self.kernel_has(r"203\.0\.113\.0/24 .*proto bird", timeout=40)
        self.kernel_has(r"198\.18\.9\.0/24 .*proto bird", timeout=40)
        self.wait_equal("qx1 up again, BGP and OSPF re-established")
        self.assertNotIn("198.18.0.0/24", sh("ip", "-n", self.c, "route", capture=True))

    def test_address_removed(self):
        self.static_routes()
        # 198.18.1.0/24 goes with its source address; the routes via qx1
        # with the link's last IPv4 address.
        t0 = time.monotonic()
        sh("ip", "-n", self.c, "addr", "del", "198.51.100.1/24", "dev", "qx1")
        self.kernel_has(r"198\.18\.1\.0/24", present=False)
        self.wait_equal("198.51.100.1/24 removed", t0)
        self.assertIn("routes re-read (address 198.51.100.1/24 removed from qx1)", self.cp_output())

    def test_nexthop_object_deleted(self):
        # FRR installs its routes with nexthop objects; deleting one takes
        # its routes along without a route notification.
        sh("ip", "-n", self.c, "nexthop", "add", "id", "10", "via", "198.51.100.2", "dev", "qx1")
        sh("ip", "-n", self.c, "route", "add", "198.18.7.0/24", "nhid", "10")
        self.wait_equal("route via nexthop object 10 in place")
        t0 = time.monotonic()
        sh("ip", "-n", self.c, "nexthop", "del", "id", "10")
        self.kernel_has(r"198\.18\.7\.0/24", present=False)
        self.wait_equal("nexthop object 10 deleted", t0)
        self.assertIn("routes re-read (nexthop 10 deleted)", self.cp_output())


def vrf_devices():
    """Whether this kernel has VRF devices (a module some kernels lack)."""
    ns = f"qxvrf{os.getpid()}"
    sh("ip", "netns", "add", ns)
    try:
        return sh("ip", "-n", ns, "link", "add", "v", "type", "vrf", "table", "10", check=False).returncode == 0
    finally:
        sh("ip", "netns", "del", ns, check=False)


@unittest.skipUnless(os.geteuid() == 0 and vrf_devices(), "this kernel has no VRF devices")
class CpVrfDevice(CpKernelLab):
    def before_cp(self):
        sh("ip", "-n", self.c, "link", "add", "red", "type", "vrf", "table", "10")
        sh("ip", "-n", self.c, "link", "set", "red", "up")
        sh("ip", "-n", self.c, "route", "add", "blackhole", "198.18.5.0/24", "table", "10")
        self.cp_extra = cp_config(self, "vrfdev red vrf 3\n")

    def test_routes_of_a_deleted_vrf_device_leave_quarx(self):
        key = ("198.18.5.0", 24, 3)
        end = time.monotonic() + 10
        while key not in self.quarx_routes() and time.monotonic() < end:
            time.sleep(0.1)
        self.assertEqual(self.quarx_routes().get(key), CMD_DROP)
        sh("ip", "-n", self.c, "link", "del", "red")
        t0 = time.monotonic()
        while key in self.quarx_routes():
            self.assertLess(time.monotonic() - t0, 10, f"VRF 3 kept its route\n{self.cp_output()[-2000:]}")
            time.sleep(0.05)
        print(f"\n  VRF device deleted: its route left quarx after {(time.monotonic() - t0) * 1000:.0f} ms",
              file=sys.stderr)


class CpNotMirrored(CpLab):
    def before_cp(self):
        self.cp_extra = cp_config(self, "audit-interval 1\n")

    def test_what_is_not_mirrored_is_said_once(self):
        c = self.c
        sh("ip", "-n", c, "rule", "add", "from", "192.0.2.0/24", "lookup", "100", "priority", "100")
        sh("ip", "-n", c, "route", "add", "198.18.0.0/24", "via", "198.51.100.2", "table", "100")
        sh("ip", "-n", c, "route", "add", "198.18.1.0/24", "encap", "ip", "id", "5", "dst", "192.0.2.9", "dev", "qx0")
        sh("ip", "-n", c, "addr", "add", "203.0.113.1/32", "dev", "lo")
        want = ("not mirrored: ipv4 policy rule 100: from 192.0.2.0/24 lookup 100",
                "not mirrored: routes of kernel table 100, 198.18.0.0/24 table 100 first",
                "not mirrored: the encapsulation of routes with encap ip, 198.18.1.0/24 table 254 first",
                "not mirrored: address 203.0.113.1/32 on ifindex 1 (not a TAP")
        end = time.monotonic() + 10
        while not all(w in self.cp_output() for w in want) and time.monotonic() < end:
            time.sleep(0.1)
        # Audits (every second here) dump it all again: no second line.
        time.sleep(2.5)
        self.cp.terminate()
        self.cp.wait(timeout=5)
        self.procs.remove(self.cp)
        out = self.cp_output()
        for w in want:
            self.assertEqual(out.count(w), 1, f"{w!r}\n{out[-3000:]}")
        m = re.search(r"audits (\d+) \(differences (\d+), from what quarx was told (\d+)\)", out)
        self.assertTrue(m and int(m.group(1)) >= 2, f"fewer than two audits ran\n{out[-1000:]}")
        self.assertEqual((m.group(2), m.group(3)), ("0", "0"), out[-3000:])
        self.assertIn("not mirrored: 1 policy rules, 1 routes with an encapsulation, 1 routes of unmirrored tables, "
                      "1 addresses on other devices\n", out)


if __name__ == "__main__":
    unittest.main()
