"""quarx-host under real traffic: TCP with the kernel's offloads on, run-time
MTU changes, and many small frames over several packet threads."""
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from qxlab import BUILD, CpuWire, Lab, RMAC0  # noqa: E402

BLAST = os.path.join(BUILD, "bench", "quarx-blast")

GB = 1 << 30


def stats_text(ctl, port, threads=1):
    """The port's stats text: its numeric lines as a dict, and the frames
    each packet thread received."""
    mark = len(ctl.snapshot())
    ctl.send(f"stats {port}")
    # The text ends with a line per packet thread reading the port.
    last = f"stats_txt {port} host_thread_rx_packets "
    ctl.wait_for(lambda l: len([x for x in ctl.snapshot()[mark:] if x.startswith(last)]) >= threads, timeout=5,
                 start=mark)
    out, per_thread = {}, {}
    for l in ctl.snapshot()[mark:]:
        m = re.match(rf"stats_txt {port} (\S+) (\d+)$", l)
        if m:
            out[m.group(1)] = int(m.group(2))
        m = re.match(rf"stats_txt {port} host_thread_rx_packets (\d+) (\d+)$", l)
        if m:
            per_thread[int(m.group(1))] = int(m.group(2))
    return out, per_thread


def counters(ctl, timeout=3):
    """The latest counter line of every port, after a fresh one arrived:
    port -> [rx packets, rx bytes, tx packets, tx bytes, drop packets, drop bytes, ...]."""
    mark = len(ctl.snapshot())
    # Port 0's line opens each round: after the second one since the mark,
    # the first round is whole.
    ctl.wait_for(lambda l: len([x for x in ctl.snapshot()[mark:] if x.startswith("counter 0 ")]) >= 2,
                 timeout=timeout + 2, start=mark)
    last = {}
    for l in ctl.snapshot()[mark:]:
        if l.startswith("counter "):
            f = [int(x) for x in l.split()[1:]]
            last[f[0]] = f[1:]
    return last


def kstat(lab, ns, ifname, name):
    return int(lab.nsrun(ns, "cat", f"/sys/class/net/{ifname}/statistics/{name}").strip())


class OffloadedTcp(Lab):
    """veth links with the offloads the kernel sets: the senders hand over
    TSO super-frames, which must cross the router whole."""

    def setUp(self):
        super().setUp()
        self.routed_pair(offloads=True, args=["--threads", "2"])

    def iperf(self, dst, *extra):
        srv = self.popen_ns(self.h2, "iperf3", "-s", "-1", "-B", dst)
        self.wait_listening(self.h2, 5201)
        r = self.nsrun(self.h1, "iperf3", "-c", dst, "-n", str(GB + GB // 16), "-J", *extra, check=False, timeout=90)
        srv.wait(timeout=10)
        return json.loads(r)

    def test_iperf3_moves_a_gigabyte_in_both_families(self):
        for dst in ("198.51.100.2", "2001:db8:2::2"):
            res = self.iperf(dst)
            self.assertNotIn("error", res, dst)
            self.assertGreaterEqual(res["end"]["sum_received"]["bytes"], GB, dst)
        st, _ = stats_text(self.ctl, 0, 2)
        self.assertGreater(st["host_gso_rx_packets"], 0, "the senders' TSO frames reached the host")
        self.assertEqual(st["host_drop_offload"] + st["host_drop_oversize"] + st["host_drop_truncated"], 0, st)


    def test_process_keeps_only_net_admin(self):
        with open(f"/proc/{self.procs[0].pid}/status") as f:
            status = f.read()
        fields = dict(l.split(":\t", 1) for l in status.splitlines() if ":\t" in l)
        net_admin = 1 << 12
        for f in ("CapEff", "CapPrm", "CapBnd"):
            self.assertEqual(int(fields[f], 16), net_admin, f)
        for f in ("CapInh", "CapAmb"):
            self.assertEqual(int(fields[f], 16), 0, f)
        self.assertEqual(fields["NoNewPrivs"].strip(), "1")
        self.assertEqual(fields["Seccomp"].strip(), "2", "a system call filter is installed")
        self.assertEqual(fields["Uid"].split()[0], "1")


class TunnelledTcp(Lab):
    """Super-frames bridged into a VXLAN tunnel leave in a form the kernel
    cannot segment: the host cuts them itself, and the far end's TCP
    accepts every segment only if every length and checksum is right."""

    H1MAC, VXMAC, R1MAC, VMAC = "02:00:00:00:0a:01", "02:00:00:00:0a:03", "02:00:00:00:0b:01", "02:00:00:00:0b:02"

    def setUp(self):
        super().setUp()
        h1, r, v = self.h1, self.r, self.v = self.ns("h1"), self.ns("r"), self.ns("v")
        self.link(r, "r0", h1, "eth0", None, self.H1MAC, offloads=True)
        self.link(r, "r1", v, "eth0", self.R1MAC, self.VMAC, offloads=True)
        # The tunnel's 50 bytes need a larger MTU on the second link.
        self.nsrun(v, "ip", "link", "set", "eth0", "mtu", "1600")
        self.nsrun(h1, "ip", "addr", "add", "192.0.2.10/24", "dev", "eth0")
        self.nsrun(v, "ip", "addr", "add", "198.51.100.2/24", "dev", "eth0")
        self.nsrun(v, "ip", "neigh", "replace", "198.51.100.1", "lladdr", self.R1MAC, "dev", "eth0", "nud", "permanent")
        self.nsrun(v, "ip", "link", "add", "vxlan0", "type", "vxlan", "id", "42", "local", "198.51.100.2",
                   "remote", "198.51.100.1", "dstport", "4789")
        self.nsrun(v, "ip", "link", "set", "vxlan0", "address", self.VXMAC, "up")
        self.nsrun(v, "ip", "addr", "add", "192.0.2.20/24", "dev", "vxlan0")
        self.nsrun(h1, "ip", "neigh", "replace", "192.0.2.20", "lladdr", self.VXMAC, "dev", "eth0", "nud", "permanent")
        self.nsrun(v, "ip", "neigh", "replace", "192.0.2.10", "lladdr", self.H1MAC, "dev", "vxlan0", "nud", "permanent")
        self.cpu = CpuWire(r)
        ctl = self.router(r, ["r0", "r1"], self.cpu)
        ctl.send("mtu 1 1600", "portbridge add 0 1", "portvrf add 1 1", "myaddr4 add 198.51.100.1 32 0 1",
                 f"neigh4 add 4097 198.51.100.2 {self.VMAC} 1 {self.R1MAC} 1", "portbridge add 200 1",
                 f"bridgemac add 1 {self.H1MAC} 0",
                 f"bridgevxlan4 add 1 {self.VXMAC} 198.51.100.1 198.51.100.2 4097 42 1 200 4789 4789")
        ctl.sync()

    def test_segments_cut_by_the_host_reach_tcp(self):
        srv = self.popen_ns(self.v, "iperf3", "-s", "-1", "-B", "192.0.2.20")
        self.wait_listening(self.v, 5201)
        r = self.nsrun(self.h1, "iperf3", "-c", "192.0.2.20", "-n", str(64 << 20), "-J", check=False, timeout=60)
        srv.wait(timeout=10)
        res = json.loads(r)
        self.assertNotIn("error", res)
        self.assertGreaterEqual(res["end"]["sum_received"]["bytes"], 60 << 20)
        lib = counters(self.ctl)[1]
        st, _ = stats_text(self.ctl, 1)
        self.assertGreater(st["host_sw_segments"], 0, st)
        self.assertEqual(st["host_tx_errors"], 0, st)
        # A super-frame is one frame to the host as to the library, however
        # many segments it left as.
        self.assertEqual(st["host_tx_packets"], lib[2], (lib, st))
        self.assertLess(st["host_tx_packets"], st["host_sw_segments"], st)


class RuntimeMtu(Lab):
    def setUp(self):
        super().setUp()
        self.routed_pair()
        for ns in (self.h1, self.h2):
            self.nsrun(ns, "ip", "link", "set", "eth0", "mtu", "9000")

    def ping(self, size, count=3):
        r = self.nsrun(self.h1, "ping", "-4", "-M", "do", "-s", str(size), "-c", str(count), "-i", "0.2",
                       "-W", "1", "198.51.100.2", check=False)
        return re.search(r"(\d+) received", r).group(1)

    def test_mtu_applies_at_once_and_oversize_is_counted(self):
        self.assertEqual(self.ping(7972), "0", "8000-byte packets before the MTU is raised")
        self.ctl.send("mtu 0 9000", "mtu 1 9000")
        self.ctl.sync()
        self.assertEqual(self.ping(7972), "3", "8000-byte packets right after mtu 9000")
        # Back to 1500: the kernel still hands over frames up to 1518 bytes
        # on an untagged port, and the host must refuse and count them.
        self.ctl.send("mtu 0 1500")
        self.ctl.sync()
        before = counters(self.ctl)[0]
        self.assertEqual(self.ping(1474, 4), "0", "1502-byte packets over a 1500-byte MTU")
        self.assertEqual(self.ping(1472, 2), "2", "1500-byte packets still pass")
        after = counters(self.ctl)[0]
        st, _ = stats_text(self.ctl, 0)
        self.assertEqual(st["host_drop_oversize"], 4, st)
        self.assertEqual(after[4] - before[4], 4, "oversize frames in the port's drop counter")
        self.assertEqual(after[5] - before[5], 4 * 1516)


class XdpQueues:
    """With --tx xdp, packet thread k sends through queue k of every
    interface: give the router's interfaces a queue per thread (as many as
    the veth allows: it has one per possible CPU) before the host starts.
    The threads beyond that send through the packet ring."""

    def router(self, rns, ports, cpu_wire, env=None, args=()):
        self.queues = 8
        for port in ports:
            out = self.nsrun(rns, "ethtool", "-l", port)
            preset = out.split("Current hardware settings")[0]
            for kind in ("RX", "TX"):
                self.queues = min(self.queues, int(re.search(rf"^{kind}:\s+(\d+)", preset, re.M).group(1)))
        for port in ports:
            self.nsrun(rns, "ethtool", "-L", port, "rx", str(self.queues), "tx", str(self.queues))
        return super().router(rns, ports, cpu_wire, env=env, args=args)

    def senders(self, total):
        """-> (threads through the ring, threads through AF_XDP)."""
        xdp = min(total, self.queues)
        return total - xdp, xdp


class TransmitRefused(Lab):
    """Frames the kernel will not send (the egress interface is down) are
    counted where they came in, and sending works again once it is up."""

    TX = "ring"

    def setUp(self):
        super().setUp()
        self.routed_pair(args=["--tx", self.TX])

    def ping(self, count):
        r = self.nsrun(self.h1, "ping", "-4", "-c", str(count), "-i", "0.2", "-W", "1", "198.51.100.2", check=False)
        return int(re.search(r"(\d+) received", r).group(1))

    def test_refused_frames_counted_and_sending_resumes(self):
        self.assertEqual(self.ping(2), 2)
        lines = counters(self.ctl)
        before, self.tx1 = lines[0], [lines[1][2]]
        self.nsrun(self.r, "ip", "link", "set", "r1", "down")
        self.assertEqual(self.ping(5), 0)
        lines = counters(self.ctl)
        after = lines[0]
        self.tx1.append(lines[1][2])
        st, _ = stats_text(self.ctl, 0)
        self.assertEqual(st["host_drop_tx"], 5, st)
        self.assertEqual(after[4] - before[4], 5, "refused frames in the receiving port's drop counter")
        self.assertEqual(after[5] - before[5], 5 * 98)
        self.assertEqual(self.tx1[1], self.tx1[0], "refused frames counted as sent too")
        # A frame the controller injects there is refused the same way: an
        # error of the port, not a frame sent.
        frame = "ffffffffffff" + RMAC0.replace(":", "") + "88b5" + "00" * 46
        self.ctl.send(f"packout add 3 {len(frame) // 2} 1 0 -1 0 {frame}")
        st1, _ = stats_text(self.ctl, 1)
        self.assertEqual(st1["host_tx_errors"], 5 + 3, st1)
        self.assertEqual(counters(self.ctl)[1][2], self.tx1[0], "injected frames refused, counted as sent")
        self.nsrun(self.r, "ip", "link", "set", "r1", "up")
        time.sleep(1)
        self.assertEqual(self.ping(3), 3, "sending after the interface is back")


class TransmitRefusedBySendmmsg(TransmitRefused):
    TX = "sendmmsg"


class TransmitRefusedByXdp(XdpQueues, TransmitRefused):
    TX = "xdp"

    def test_refused_frames_counted_and_sending_resumes(self):
        st, _ = stats_text(self.ctl, 1)
        # The interfaces' thread is thread 0: it always has a queue of its own.
        self.assertEqual((st["host_tx_ring_threads"], st["host_tx_xdp_threads"]), self.senders(2), st)
        super().test_refused_frames_counted_and_sending_resumes()


class FlowsKeepOneThread(Lab):
    """One packet thread handles both directions of a flow: a flow's frames
    in on r0 and its answers in on r1 are counted by the same thread, and
    different flows still spread over the threads."""

    THREADS = 3
    ECHO = ("import socket\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.bind(('198.51.100.2', 7007))\n"
            "while True:\n"
            "    d, a = s.recvfrom(2048)\n"
            "    s.sendto(d, a)\n")
    ASK = ("import socket, sys\n"
           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
           "s.bind(('192.0.2.2', int(sys.argv[1])))\n"
           "s.settimeout(2)\n"
           "got = 0\n"
           "for i in range(int(sys.argv[2])):\n"
           "    s.sendto(b'x' * 32, ('198.51.100.2', 7007))\n"
           "    got += s.recv(2048) == b'x' * 32\n"
           "print(got)\n")

    def setUp(self):
        super().setUp()
        self.routed_pair(args=["--threads", str(self.THREADS)])
        for ns in (self.h1, self.h2):
            self.nsrun(ns, "sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1")
        self.popen_ns(self.h2, "/usr/bin/python3", "-c", self.ECHO)
        time.sleep(0.5)

    def per_thread(self):
        return [stats_text(self.ctl, port, self.THREADS)[1] for port in (0, 1)]

    def test_both_directions_of_a_flow_on_one_thread(self):
        n, used = 20, set()
        for sport in range(40001, 40013):
            before = self.per_thread()
            got = self.nsrun(self.h1, "/usr/bin/python3", "-c", self.ASK, str(sport), str(n)).strip()
            self.assertEqual(got, str(n), f"flow from port {sport}: answers")
            after = self.per_thread()
            seen = [{t: a[t] - b[t] for t in a if a[t] != b[t]} for b, a in zip(before, after)]
            # Every request in on r0 and every answer in on r1, on one thread.
            self.assertEqual(len(seen[0]), 1, f"flow from port {sport}: requests on threads {seen[0]}")
            (thread, count), = seen[0].items()
            self.assertEqual(count, n, seen)
            self.assertEqual(seen[1], {thread: n}, f"flow from port {sport}: requests on thread {thread}, answers {seen[1]}")
            used.add(thread)
        self.assertGreater(len(used), 1, "twelve flows all on one thread: the fan-out spreads nothing")


class ManySmallFrames(Lab):
    """64-byte frames of 256 flows on three packet threads: every frame is
    delivered or counted where it was lost."""

    THREADS = 3
    TX = "ring"   # every packet thread sends to port 1 through its ring

    def setUp(self):
        super().setUp()
        if not os.path.exists(BLAST):
            self.fail(f"{BLAST} is not built")
        self.routed_pair(args=["--threads", str(self.THREADS), "--tx", self.TX])
        # Nothing but the generator's frames may cross the router.
        for ns in (self.h1, self.h2):
            self.nsrun(ns, "sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1")
        time.sleep(0.5)

    def explained(self, lost, counted, leg):
        """Frames lost on a leg must be counted there. The kernel may count
        one lost frame on both ends of a veth, so with kernel counts in
        play the loss is bounded by them instead of equal to them."""
        if counted == 0:
            self.assertEqual(lost, 0, leg)
        else:
            self.assertTrue(0 <= lost <= counted, f"{leg}: {lost} lost, {counted} counted")

    def test_every_frame_delivered_or_counted(self):
        before = ((self.h1, "eth0", "tx_dropped"), (self.r, "r0", "rx_dropped"))
        after = ((self.r, "r1", "tx_dropped"), (self.h2, "eth0", "rx_dropped"))
        k0 = [kstat(self, *n) for n in before + after]
        got0 = kstat(self, self.h2, "eth0", "rx_packets")
        lib0 = counters(self.ctl)[0]
        out = self.nsrun(self.h1, BLAST, "send", "eth0", RMAC0, "192.0.2.2", "198.51.100.2", "2", "2", "50000")
        sent = int(out.split()[1])
        time.sleep(0.5)
        lib1 = counters(self.ctl)[0]
        delivered = kstat(self, self.h2, "eth0", "rx_packets") - got0
        k = [kstat(self, *n) - v for n, v in zip(before + after, k0)]
        received, dropped = lib1[0] - lib0[0], lib1[4] - lib0[4]
        st, per_thread = stats_text(self.ctl, 0, self.THREADS)
        self.assertGreater(sent, 50000)
        self.explained(sent - received, k[0] + k[1], "sender to the router's counters")
        self.explained(received - delivered, dropped + k[2] + k[3], f"router to receiver ({st})")
        self.assertGreater(delivered, sent * 9 // 10, st)
        self.assertEqual(sorted(per_thread), list(range(self.THREADS)))
        for t, n in per_thread.items():
            self.assertGreater(n, 0, f"thread {t} got no flow: {per_thread}")
        out, _ = stats_text(self.ctl, 1, self.THREADS)
        # Every thread may send there: those of the interfaces and the UDP wire's.
        senders = self.THREADS + 1
        ways = {"ring": (senders, 0), "sendmmsg": (0, 0)}.get(self.TX) or self.senders(senders)
        self.assertEqual((out["host_tx_ring_threads"], out["host_tx_xdp_threads"]), ways, out)
        # What the host counts as sent reached h2 or was lost in the kernel.
        self.assertTrue(delivered <= out["host_tx_packets"] <= delivered + k[2] + k[3], (delivered, k, out))


class ManySmallFramesBySendmmsg(ManySmallFrames):
    """The same with every frame sent by sendmmsg."""

    TX = "sendmmsg"


class ManySmallFramesByXdp(XdpQueues, ManySmallFrames):
    """The same with every packet thread sending through AF_XDP sockets."""

    TX = "xdp"


if __name__ == "__main__":
    unittest.main()
