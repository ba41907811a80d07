"""Control-plane policing: a UDP flood from h1 at the router's address on
h1's side is cut down in the data plane before it is punted (the rules
quarx-cp programs), an ARP storm from h1 by quarx-cp on h1's port, while
h2 keeps pinging the router's address on its side and resolving it by ARP."""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CpLab  # noqa: E402
from qxlab import sh  # noqa: E402

# Sends 60-byte frames from eth0 as fast as it can for argv[1] seconds:
# UDP to the router (192.0.2.1, MAC 02:00:00:00:01:01), or with argv[2]
# "arp" ARP requests for it; prints how many.
FLOOD = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("eth0", 0))
src = bytes.fromhex(open("/sys/class/net/eth0/address").read().strip().replace(":", ""))
ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, 0, 0, 64, 17, 0, bytes([192, 0, 2, 2]), bytes([192, 0, 2, 1]))
csum = 0
for i in range(0, 20, 2):
    csum += (ip[i] << 8) | ip[i + 1]
csum = (csum & 0xffff) + (csum >> 16)
ip = ip[:10] + struct.pack("!H", ~csum & 0xffff) + ip[12:]
frame = bytes.fromhex("020000000101") + src + b"\x08\x00" + ip + struct.pack("!HHHH", 1234, 9, 8, 0)
if sys.argv[2] == "arp":
    frame = (b"\xff" * 6 + src + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x800, 6, 4, 1) + src +
             bytes([192, 0, 2, 2]) + b"\0" * 6 + bytes([192, 0, 2, 1]))
frame += b"\0" * (60 - len(frame))
n = 0
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    for _ in range(500):
        try:
            s.send(frame)
            n += 1
        except OSError:
            pass
print(n, flush=True)
"""


class Flood(CpLab):
    conf = ""
    kind = ""

    def start_cp(self, extra=()):
        conf = os.path.join("/tmp", f"{self.tag}-cp.conf")
        with open(conf, "w") as f:
            f.write(self.conf)
        self.addCleanup(os.remove, conf)
        super().start_cp(["--config", conf, *extra])

    def flood_and_ping(self):
        """Floods for 4 s from h1; h2 forgets the router's MAC, then pings it
        100 times. Returns (frames sent, pings answered, punted to TAPs,
        quarx-cp's summary)."""
        self.assertIn(" 0% packet loss", self.ping(self.h1, "192.0.2.1"))
        flood = subprocess.Popen(["ip", "netns", "exec", self.h1, sys.executable, "-c", FLOOD, "4", self.kind],
                                 stdout=subprocess.PIPE, text=True)
        try:
            time.sleep(0.5)  # the flood under way
            sh("ip", "-n", self.h2, "neigh", "flush", "dev", "eth0")
            r = self.nsrun(self.h2, "ping", "-c", "100", "-i", "0.02", "-W", "1", "198.51.100.1", check=False,
                           timeout=30)
        finally:
            sent = int(flood.communicate(timeout=30)[0])
        got = int(re.search(r"(\d+) received", r).group(1))
        self.assertGreaterEqual(got, 99, r)
        self.assertIn("198.51.100.1 dev eth0 lladdr 02:00:00:00:02:01",
                      sh("ip", "-n", self.h2, "neigh", "show", capture=True))
        self.assertGreater(sent, 40000, "the flood was too weak to show anything")
        self.cp.terminate()
        self.cp.wait(timeout=5)
        out = self.cp_output()
        punted = int(re.search(r"punted in (\d+)", out).group(1))
        print(f"\n{self.kind} flood {sent} frames in 4 s; {punted} frames to the TAPs; "
              f"h2 -> router: {got}/100 pings answered", file=sys.stderr)
        return sent, punted, out

    def run_flood(self):
        # Unpoliced, every flood frame reaches the kernel; policed, a few
        # hundred a second of them.
        sent, punted, _ = self.flood_and_ping()
        self.assertLess(punted, 5000, f"{sent} flood frames sent")


class UdpFlood(Flood):
    conf = "copp udp 10000\n"  # about 200 flood frames a second
    kind = "udp"

    def test_flood_policed_other_host_answered(self):
        self.run_flood()


class ArpFlood(Flood):
    conf = "copp arp 200\n"
    kind = "arp"

    def test_storm_policed_other_port_resolves(self):
        self.run_flood()
        self.assertRegex(self.cp_output(), r"ARP/ND over the rate [1-9]")


if __name__ == "__main__":
    unittest.main()
