"""IPv4 and IPv6 forwarding across quarx-host on veth links."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from qxlab import Lab, RMAC0, RMAC1, H1MAC, H2MAC  # noqa: E402

TOOL = os.path.join(os.path.dirname(__file__), "scapytool.py")
PY = "/usr/bin/python3"


class Routed(Lab):
    def setUp(self):
        super().setUp()
        self.routed_pair()

    def test_ping_both_families(self):
        for ns, dst, fam in ((self.h1, "198.51.100.2", "-4"), (self.h1, "2001:db8:2::2", "-6"),
                             (self.h2, "192.0.2.2", "-4"), (self.h2, "2001:db8:1::2", "-6")):
            r = self.nsrun(ns, "ping", fam, "-c", "3", "-i", "0.2", "-W", "2", dst, check=False)
            self.assertIn(" 0% packet loss", r, f"ping {dst} from {ns}:\n{r}")

    def _flow(self, src, dst, dmac_in, ttl):
        sniffer = self.sniffer(self.h2, "eth0", "udp and port 9999", 5, 5)
        self.nsrun(self.h1, PY, TOOL, "udp", "eth0", dmac_in, H1MAC, src, dst, str(ttl), "5")
        out, _ = sniffer.communicate(timeout=15)
        return [bytes.fromhex(l) for l in out.split()]

    def test_udp_flow_ttl_and_macs_rewritten(self):
        for src, dst, ttl_off in (("192.0.2.2", "198.51.100.2", 14 + 8), ("2001:db8:1::2", "2001:db8:2::2", 14 + 7)):
            frames = self._flow(src, dst, RMAC0, 64)
            self.assertEqual(len(frames), 5, f"{dst}: frames received by h2")
            for f in frames:
                self.assertEqual(f[0:6], bytes.fromhex(H2MAC.replace(":", "")))
                self.assertEqual(f[6:12], bytes.fromhex(RMAC1.replace(":", "")))
                self.assertEqual(f[ttl_off], 63)

    def test_arp_punted_with_port_header(self):
        # An ARP request from h1 for an address nobody answers reaches the
        # controller with the receiving port in front.
        arp = ("ffffffffffff" + H1MAC.replace(":", "") + "0806" + "0001080006040001" +
               H1MAC.replace(":", "") + "c0000202" + "000000000000" + "c0000263")
        self.nsrun(self.h1, PY, TOOL, "send-hex", "eth0", arp)
        frames = [f for f in self.cpu.frames(2.0) if f[16:18] == b"\x08\x06"]
        self.assertTrue(frames, "no ARP punted")
        self.assertEqual(frames[0][0:4], b"\x00\x00\x00\x00")
        self.assertEqual(frames[0][4:], bytes.fromhex(arp))

    def test_packout_reaches_the_wire(self):
        frame = "ffffffffffff" + RMAC1.replace(":", "") + "88b5" + "71756172782d7061636b6f7574" + "00" * 33
        sniffer = self.sniffer(self.h2, "eth0", "ether proto 0x88b5", 1, 5)
        self.ctl.send(f"packout add 1 {len(frame) // 2} 1 0 -1 0 {frame}")
        out, _ = sniffer.communicate(timeout=15)
        self.assertEqual(out.split(), [frame], "injected frame on h2's wire")

    def test_cpu_port_frame_leaves_named_port(self):
        frame = "ffffffffffff" + RMAC1.replace(":", "") + "88b6" + "00" * 46
        sniffer = self.sniffer(self.h2, "eth0", "ether proto 0x88b6", 1, 5)
        self.cpu.send(1, bytes.fromhex(frame))
        out, _ = sniffer.communicate(timeout=15)
        self.assertEqual(out.split(), [frame])

    def test_vlan_subinterface_sees_the_tag(self):
        # The kernel strips a tag on receive; quarx-host puts it back so that
        # VLAN subinterface 200 (port 0, VLAN 10) gets the frame, and what is
        # routed to a neighbour on it leaves tagged.
        self.ctl.send("portvlan add 200 0 10", "portvrf add 200 1",
                      f"neigh4 add 4100 203.0.113.2 {H1MAC} 1 {RMAC0} 200")
        self.ctl.sync()
        sniffer = self.sniffer(self.h2, "eth0", "udp and port 9999", 2, 5)
        self.nsrun(self.h1, PY, TOOL, "udp", "eth0", RMAC0, H1MAC, "203.0.113.2", "198.51.100.2", "9", "2", "10")
        out, _ = sniffer.communicate(timeout=15)
        frames = [bytes.fromhex(l) for l in out.split()]
        self.assertEqual(len(frames), 2, "tagged frames routed from the subinterface")
        self.assertEqual(frames[0][12:14], b"\x08\x00")
        self.assertEqual(frames[0][14 + 8], 8)
        sniffer = self.sniffer(self.h1, "eth0", "udp and port 9999", 2, 5)
        self.nsrun(self.h2, PY, TOOL, "udp", "eth0", RMAC1, H2MAC, "198.51.100.2", "203.0.113.2", "9", "2")
        out, _ = sniffer.communicate(timeout=15)
        frames = [bytes.fromhex(l) for l in out.split()]
        self.assertEqual(len(frames), 2, "frames to the subinterface leave tagged")
        self.assertEqual(frames[0][12:16], b"\x81\x00\x00\x0a")
        self.assertEqual(frames[0][18 + 8], 8)

    def test_tagged_frames_of_every_size_keep_tag_and_payload(self):
        # A frame larger than a receive ring slot takes another way in (the
        # socket's queue); its tag must come back all the same. Subinterface
        # 200 routes in VRF 2, whose next hop has a source MAC of its own:
        # a frame that lost its tag would be routed in port 0's VRF instead.
        for ns in (self.h1, self.h2):
            self.nsrun(ns, "ip", "link", "set", "eth0", "mtu", "9000")
        self.ctl.send("mtu 0 9000", "mtu 1 9000", "portvlan add 200 0 10", "portvrf add 200 2",
                      f"neigh4 add 4101 198.51.100.2 {H2MAC} 2 02:00:00:00:00:99 1",
                      "route4 add 198.51.100.0 24 4101 0 2")
        self.ctl.sync()
        for size in (9, 1400, 5000, 8900):
            with self.subTest(size=size):
                sniffer = self.sniffer(self.h2, "eth0", "udp and port 9999", 2, 5)
                self.nsrun(self.h1, PY, TOOL, "udp", "eth0", RMAC0, H1MAC, "203.0.113.2", "198.51.100.2", "9", "2",
                           "10", str(size))
                out, _ = sniffer.communicate(timeout=15)
                frames = [bytes.fromhex(l) for l in out.split()]
                self.assertEqual(len(frames), 2, "tagged frames routed from the subinterface")
                self.assertEqual(frames[0][6:12], bytes.fromhex("020000000099"), "routed in the subinterface's VRF")
                self.assertEqual(frames[0][12:14], b"\x08\x00")
                self.assertEqual(frames[0][14 + 8], 8)
                self.assertEqual(frames[0][14 + 28:], bytes(i & 255 for i in range(size)))

    def test_sigterm_ends_it_cleanly(self):
        p = self.procs[0]
        p.terminate()
        self.assertEqual(p.wait(timeout=5), 0)

    def test_counters_and_state_lines_add_up(self):
        self.nsrun(self.h1, "ping", "-4", "-c", "5", "-i", "0.2", "-W", "2", "198.51.100.2", check=False)
        self.nsrun(self.h2, "ping", "-6", "-c", "5", "-i", "0.2", "-W", "2", "2001:db8:1::2", check=False)
        # Every second brings one counter and one state line per port; the
        # pings are over, so once two rounds in a row agree, every frame is
        # in them.
        mark = len(self.ctl.snapshot())
        for p in range(3):
            self.ctl.wait_for(lambda l, p=p: l == f"state {p} 1", timeout=5, start=mark)
        end = time.monotonic() + 20
        while time.monotonic() < end:
            last = {}
            done = []
            for l in self.ctl.snapshot()[mark:]:
                if l.startswith("counter "):
                    f = [int(x) for x in l.split()[1:]]
                    if f[0] in last:
                        done.append(last)
                        last = {}
                    last[f[0]] = f[1:]
            if len(done) >= 2 and done[-1] == done[-2] and sorted(done[-1]) == [0, 1, 2]:
                break
            time.sleep(0.2)
        last = done[-1] if done else {}
        self.assertEqual(sorted(last), [0, 1, 2])
        rx = sum(v[0] for v in last.values())
        tx = sum(v[2] for v in last.values())
        drop = sum(v[4] for v in last.values())
        # On this routed topology every received frame is forwarded,
        # punted (sent on the CPU port) or dropped: exactly one of them.
        self.assertEqual(rx, tx + drop, last)
        self.assertGreaterEqual(last[0][0], 5)
        self.assertGreaterEqual(last[1][2], 5)

if __name__ == "__main__":
    unittest.main()
