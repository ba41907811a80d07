"""quarx-dpdk end to end: command-line errors, frames looped through a
net_ring port (no namespace), SIGTERM, and ping in both families through
net_af_packet ports on veth, programmed by quarx-ctl."""
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from qxlab import BUILD, ROOT, Lab, sh  # noqa: E402

DPDK_BIN = os.path.join(BUILD, "host", "dpdk", "quarx-dpdk")
CTL = os.path.join(ROOT, "tools", "quarx-ctl")
TOOL = os.path.join(os.path.dirname(__file__), "scapytool.py")
RMAC0, RMAC1 = "02:00:00:00:01:01", "02:00:00:00:02:01"
H1MAC, H2MAC = "02:00:00:00:01:02", "02:00:00:00:02:02"


def lcores():
    # The main lcore and one worker, on the last two CPUs this process may use.
    cpus = sorted(os.sched_getaffinity(0))
    return f"{cpus[-2]},{cpus[-1]}" if len(cpus) > 1 else f"{cpus[0]}"


class Eal:
    """EAL options of one run: its own file prefix, no hugepages, no PCI;
    removes the runtime directory afterwards."""

    def __init__(self, *vdevs):
        self.prefix = "qx" + uuid.uuid4().hex[:8]
        self.args = ["-l", lcores(), "--no-huge", "-m", "256", "--no-pci", "--no-telemetry",
                     "--file-prefix", self.prefix] + [f"--vdev={v}" for v in vdevs]

    def close(self):
        sh("rm", "-rf", f"/var/run/dpdk/{self.prefix}", check=False)


def run(eal, *ours, timeout=30):
    try:
        return subprocess.run([DPDK_BIN, *eal.args, "--", *ours], capture_output=True, text=True,
                              timeout=timeout, env=dict(os.environ, quarxNOCMDS="1", quarxNOCONS="1"))
    finally:
        eal.close()


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Built(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(DPDK_BIN):
            self.fail(f"{DPDK_BIN} is not built (scripts/deps installs libdpdk-dev)")


class CommandLine(Built):
    def test_help_and_version_need_no_eal(self):
        r = subprocess.run([DPDK_BIN, "--", "--help"], capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 0)
        self.assertIn("Usage: quarx-dpdk [EAL OPTIONS] --", r.stdout)
        r = subprocess.run([DPDK_BIN, "--", "--version"], capture_output=True, text=True, timeout=10)
        self.assertRegex(r.stdout, r"^quarx-dpdk \d")

    def test_bad_input_one_line_and_failure(self):
        ring = "net_ring0"
        cases = [
            # (vdevs, our options, EAL options in front, expected text)
            ([ring], ["--bogus"], [], "unrecognized option '--bogus'"),
            ([ring], ["--queues", "0"], [], "queues '0' is not a number from 1 to 64"),
            ([ring], ["--queues"], [], "option '--queues' needs an argument"),
            ([ring], ["--rx-map", "(0,0)"], [], "is not (PORT,QUEUE,LCORE)"),
            ([ring], ["--cpu-wire", "127.0.0.1:9"], [], "needs LOCAL:PORT,REMOTE:PORT"),
            ([ring], ["--controller", "localhost:9080"], [], "not a numeric"),
            ([ring], ["extra"], [], "ports come from the EAL"),
            ([ring], [], ["--bogus-eal"], "EAL initialisation failed"),
            ([], [], [], "no ports"),
            ([ring], ["--cpu-port", "1"], [], "CPU port 1 is out of range: ports are 0 to 0"),
            ([ring], ["--queues", "2", "--rx-map", "(0,0,%s)" % lcores().split(",")[-1]], [],
             "leaves port 0 queue 1 unpolled"),
            ([ring], ["--rx-map", "(0,0,%s)" % lcores().split(",")[0]], [], "not a worker lcore"),
            ([ring], ["--rx-map", "(1,0,%s)" % lcores().split(",")[-1]], [], "DPDK ports are 0 to 0"),
        ]
        for vdevs, ours, front, text in cases:
            eal = Eal(*vdevs)
            eal.args = front + eal.args
            r = run(eal, *ours)
            self.assertEqual(r.returncode, 2, (ours, front, r.stderr))
            last = r.stderr.strip().splitlines()[-1]
            self.assertIn(text, last, (ours, front))


class Ring(Built):
    """One net_ring port, whose transmit rings are its receive rings, and
    the CPU port as a UDP wire: a frame the controller sends out of port 0
    comes straight back in on port 0, and as ARP it is punted to the
    controller with the port header in front."""

    def setUp(self):
        super().setUp()
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(1)
        self.wire = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.wire.bind(("127.0.0.1", 0))
        self.remote = free_port(socket.SOCK_DGRAM)
        self.wire.connect(("127.0.0.1", self.remote))
        self.eal = Eal("net_ring0")
        ctl = "127.0.0.1:%d" % self.srv.getsockname()[1]
        wire = "127.0.0.1:%d,127.0.0.1:%d" % (self.remote, self.wire.getsockname()[1])
        # Two queues: the wire's thread transmits on the second ring, which
        # only a second RX queue reads; the one worker polls both.
        worker = lcores().split(",")[-1]
        self.err = tempfile.TemporaryFile("w+")
        self.p = subprocess.Popen([DPDK_BIN, *self.eal.args, "--", "--no-console", "--controller", ctl,
                                   "--cpu-wire", wire, "--queues", "2",
                                   "--rx-map", f"(0,1,{worker}),(0,0,{worker})"],
                                  stdout=subprocess.DEVNULL, stderr=self.err, text=True,
                                  env=dict(os.environ, quarxNOCMDS="1", quarxNOCONS="1"))
        self.srv.settimeout(20)
        self.conn, _ = self.srv.accept()
        self.rx = self.conn.makefile("rb")
        self.greeting = self.lines_until("nomore")

    def tearDown(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self.err.close()
        self.conn.close()
        self.srv.close()
        self.wire.close()
        self.eal.close()

    def lines_until(self, last, timeout=5):
        out = []
        self.lines_until_match(lambda l: out.append(l) or l == last, timeout)
        return out

    def lines_until_match(self, pred, timeout=5):
        self.conn.settimeout(timeout)
        while True:
            l = self.rx.readline().decode().rstrip("\r\n")
            self.assertTrue(l, "session ended")
            if pred(l):
                return l

    def test_frames_of_every_size_come_back_whole(self):
        self.assertIn("portname 0 net_ring0", self.greeting)
        self.assertIn("cpuport 1", self.greeting)
        # One segment, a full standard frame, and chains of 5 and 32 mbufs
        # both ways (the ring hands the chain itself over).
        for size in (60, 1514, 9000, 65000):
            frame = bytes.fromhex("ffffffffffff" + H1MAC.replace(":", "") + "0806") + \
                bytes((i * 7 + size) & 255 for i in range(size - 14))
            self.wire.send(struct.pack("!I", 0) + frame)
            r, _, _ = select.select([self.wire], [], [], 3)
            self.assertTrue(r, f"{size}-byte frame not punted back")
            got = self.wire.recv(70000)
            self.assertEqual(got[:4], b"\0\0\0\0", size)
            self.assertEqual(got[4:], frame, size)
        self.conn.sendall(b"stats 0\n")
        stats = {l.split()[2]: int(l.split()[3]) for l in self.lines_until("stats_end 0")
                 if l.startswith("stats_txt 0 ")}
        self.assertEqual(stats["host_rx_packets"], 4)
        self.assertEqual(stats["host_tx_packets"], 4)
        self.assertEqual(stats["host_rx_gathered"], 2)
        # The one-segment frames were lent to the library where they lay.
        self.assertEqual(stats["host_rx_copied"], 0)
        self.assertEqual(stats["host_rx_bytes"], 60 + 1514 + 9000 + 65000)
        self.conn.sendall(b"xcvrs 0\n")
        x = [l for l in self.lines_until("xcvrs_end 0") if l.startswith("xcvrs_txt 0 ")]
        self.assertIn("driver=net_ring", x[0])
        self.assertIn("link=up", x[0])

    def counters_settled(self, ports):
        """The port counter lines once two rounds in a row agree and show
        traffic: {port: [rx, rx bytes, tx, tx bytes, drop, drop bytes]}."""
        last, prev = {}, None
        while True:
            line = self.lines_until_match(lambda l: l.startswith("counter "), timeout=5)
            f = [int(x) for x in line.split()[1:]]
            last[f[0]] = f[1:]
            if f[0] != ports[-1] or sorted(last) != ports:
                continue
            if last == prev and last[ports[0]][0] > 0:
                return last
            prev = {k: list(v) for k, v in last.items()}

    def test_mixed_bursts_end_every_frame_once(self):
        # Routed out of port 0, a frame comes straight back in on port 0 and
        # goes round until its TTL runs out; then it is punted (while the
        # punt budget lasts) or dropped. Injected together, the frames go
        # round together, so the receive bursts mix frames lent in place and
        # sent from their mbuf, chains gathered into their context's own
        # buffer and sent as copies, and frames that end there (a punt sends
        # a copy, a drop nothing). One TTL more for each later frame: they
        # end one a round, in order, each at the front of its burst, so a
        # burst slot whose lent frame ended holds a copied chain in the
        # next. Every frame must end exactly once with its own payload, the
        # counters add up, and every mbuf goes back to the pool once.
        for c in ("portvrf add 0 1", f"neigh4 add 4096 192.0.2.2 {H1MAC} 1 {RMAC0} 0",
                  "route4 add 203.0.113.0 24 4096 0 1"):
            self.conn.sendall(c.encode() + b"\n")
        time.sleep(0.3)
        mac = lambda m: bytes.fromhex(m.replace(":", ""))
        payloads, frames = {}, []
        for i in range(40):
            size = (64, 1514, 9000, 300)[i % 4]
            payload = struct.pack("!I", i) + bytes((i + j) & 255 for j in range(size - 14 - 28 - 4))
            udp = struct.pack("!HHHH", 9, 9, 8 + len(payload), 0) + payload
            ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i, 0, 200 + i, 17, 0,
                                       socket.inet_aton("192.0.2.2"), socket.inet_aton(f"203.0.113.{i + 1}")))
            s = sum(struct.unpack("!10H", ip))
            s = (s & 0xffff) + (s >> 16)
            ip[10:12] = struct.pack("!H", ~(s + (s >> 16)) & 0xffff)
            payloads[i] = payload
            frames.append(mac(RMAC0) + mac(H1MAC) + b"\x08\x00" + bytes(ip) + udp)
        for f in frames:
            self.wire.send(struct.pack("!I", 0) + f)
        punted = []
        while select.select([self.wire], [], [], 1.5)[0]:
            got = self.wire.recv(70000)
            self.assertEqual(got[:4], b"\0\0\0\0")
            i = struct.unpack("!I", got[4 + 42:4 + 46])[0]
            self.assertIn(i, payloads)
            self.assertEqual(got[4 + 42:], payloads[i], f"frame {i}")
            punted.append(i)
        self.assertEqual(len(set(punted)), len(punted), "a frame punted twice")
        self.assertGreater(len(punted), 0)
        c = self.counters_settled([0, 1])
        rx, tx, drop = (sum(v[k] for v in c.values()) for k in (0, 2, 4))
        self.assertEqual(rx, tx + drop, c)
        self.assertEqual(c[1][0], 40, "injected through the CPU port")
        self.assertEqual(c[1][2], len(punted), "punts counted as sent on the CPU port")
        self.assertEqual(c[0][4] + len(punted), 40, "each frame punted or dropped at its end")
        self.assertGreater(c[0][0], 40 * 100, "frames went round")
        self.conn.sendall(b"stats 0\n")
        stats = {l.split()[2]: int(l.split()[3]) for l in self.lines_until("stats_end 0")
                 if l.startswith("stats_txt 0 ")}
        self.assertGreater(stats["host_rx_gathered"], 0)
        self.assertEqual(stats["host_rx_copied"], 0)
        self.assertEqual(stats["host_rx_packets"], c[0][0])
        self.p.send_signal(signal.SIGTERM)
        self.assertEqual(self.p.wait(timeout=10), 0)
        self.err.seek(0)
        self.assertNotIn("not returned", self.err.read())

    def test_host_drop_counted_in_the_ports_counter_line(self):
        # An empty datagram is no frame: the host drops it, and the drop
        # shows in the wire port's counter line and in the host's stats.
        self.wire.send(b"")
        time.sleep(0.2)
        self.conn.sendall(b"stats 1\n")
        lines = self.lines_until("stats_end 1")
        self.assertIn("stats_txt 1 host_rx_bad 1", lines)
        line = self.lines_until_match(lambda l: l.startswith("counter 1 "))
        self.assertEqual(line.split()[2:], ["0", "0", "0", "0", "1", "0"], line)

    def test_state_commands_reach_the_device(self):
        self.conn.sendall(b"state 0 0\n")
        self.lines_until("state 0 0", timeout=5)
        self.conn.sendall(b"xcvrs 0\n")
        x = [l for l in self.lines_until("xcvrs_end 0") if l.startswith("xcvrs_txt 0 ")]
        self.assertIn("link=down", x[0])
        self.conn.sendall(b"state 0 1\n")
        self.lines_until("state 0 1", timeout=5)

    def test_every_thread_hardened_after_the_greeting(self):
        # The EAL's lcores exist before the greeting: the filter and
        # no_new_privs must reach them too, not only the main thread.
        def status(task):
            with open(f"/proc/{self.p.pid}/task/{task}/status") as f:
                return dict(l.split(":\t", 1) for l in f.read().splitlines() if ":\t" in l)

        deadline = time.time() + 3
        while status(self.p.pid)["Seccomp"].strip() != "2" and time.time() < deadline:
            time.sleep(0.05)
        net_admin = 1 << 12
        main = status(self.p.pid)
        self.assertEqual(int(main["CapBnd"], 16), net_admin)
        self.assertEqual(int(main["CapEff"], 16), net_admin)
        tasks = os.listdir(f"/proc/{self.p.pid}/task")
        self.assertGreater(len(tasks), 2, "the EAL and the library have their threads")
        for task in tasks:
            st = status(task)
            name = st["Name"].strip()
            self.assertEqual(st["Seccomp"].strip(), "2", name)
            self.assertEqual(st["NoNewPrivs"].strip(), "1", name)
            self.assertEqual(int(st["CapEff"], 16) & ~net_admin, 0, name)
            self.assertEqual(int(st["CapAmb"], 16), 0, name)
            self.assertEqual(st["Uid"].split()[0], "1", name)

    def test_sigterm_stops_ports_and_exits_zero(self):
        # After traffic (a chained frame among them) every mbuf is back in
        # the pool once the ports are closed.
        for size in (60, 20000):
            self.wire.send(struct.pack("!I", 0) + bytes.fromhex("ffffffffffff" + H1MAC.replace(":", "") + "0806") +
                           bytes(size - 14))
            self.assertTrue(select.select([self.wire], [], [], 3)[0])
            self.wire.recv(70000)
        self.p.send_signal(signal.SIGTERM)
        self.assertEqual(self.p.wait(timeout=10), 0)
        self.err.seek(0)
        err = self.err.read()
        self.assertIn("terminated, exiting", err)
        self.assertNotIn("not returned", err)


class WaitingForController(Built):
    def test_sigint_while_connecting_exits_zero(self):
        eal = Eal("net_null0")
        p = None
        try:
            p = subprocess.Popen([DPDK_BIN, *eal.args, "--", "--no-console", "--controller",
                                  "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 20
            err = ""
            while "waiting for the controller" not in err and time.monotonic() < deadline:
                err += p.stderr.readline()
            self.assertIn("waiting for the controller", err)
            p.send_signal(signal.SIGINT)
            self.assertEqual(p.wait(timeout=10), 0)
            self.assertIn("interrupted, exiting", p.stderr.read())
        finally:
            if p and p.poll() is None:
                p.kill()
                p.wait()
            if p:
                p.stderr.close()
            eal.close()


class Routed(Lab):
    """h1 -- r0 [quarx-dpdk on net_af_packet] r1 -- h2, programmed by
    quarx-ctl, which also owns the CPU port as a UDP wire."""

    def setUp(self):
        super().setUp()
        if not os.path.exists(DPDK_BIN):
            self.fail(f"{DPDK_BIN} is not built")
        self.routed_hosts((RMAC0, RMAC1), (H1MAC, H2MAC))
        sh("ip", "netns", "exec", self.r, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1")
        script = os.path.join(BUILD, f"e2e-{self.tag}.cmds")
        with open(script, "w") as f:
            f.write("\n".join(["portvrf add 0 1", "portvrf add 1 1",
                               f"neigh4 add 4096 192.0.2.2 {H1MAC} 1 {RMAC0} 0",
                               f"neigh4 add 4097 198.51.100.2 {H2MAC} 1 {RMAC1} 1",
                               f"neigh6 add 4098 2001:db8:1::2 {H1MAC} 1 {RMAC0} 0",
                               f"neigh6 add 4099 2001:db8:2::2 {H2MAC} 1 {RMAC1} 1"]) + "\n")
        self.ctllog = os.path.join(BUILD, f"e2e-{self.tag}-ctl.log")
        ctlout = open(self.ctllog, "w")
        self.closers.append(ctlout)
        self.qctl = subprocess.Popen(["ip", "netns", "exec", self.r, CTL, "--listen", "127.0.0.1:9080",
                                     "--script", script, "--cpu-wire", "127.0.0.1:9002,127.0.0.1:9001"],
                                    stdin=subprocess.PIPE, stdout=ctlout, stderr=subprocess.STDOUT, text=True)
        self.procs.append(self.qctl)
        self.closers.append(self.qctl.stdin)
        self.eal = Eal("net_af_packet0,iface=r0", "net_af_packet1,iface=r1")
        self.closers.append(self.eal)
        log = open(os.path.join(BUILD, f"e2e-{self.tag}.log"), "w")
        self.closers.append(log)
        time.sleep(0.5)
        self.dp = subprocess.Popen(["ip", "netns", "exec", self.r, DPDK_BIN, *self.eal.args, "--", "--no-console",
                                    "--controller", "127.0.0.1:9080", "--platform", "e2e",
                                    "--cpu-wire", "127.0.0.1:9001,127.0.0.1:9002"],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   env=dict(os.environ, quarxNOCMDS="1", quarxNOCONS="1"))
        # The data plane first: its workers must stop before the namespaces go.
        self.procs.insert(0, self.dp)
        end = time.monotonic() + 20
        while time.monotonic() < end and "nomore" not in self.ctl_output():
            time.sleep(0.1)
        self.assertIn("portname 1 net_af_packet1", self.ctl_output())
        time.sleep(0.5)

    def ctl_output(self):
        with open(self.ctllog) as f:
            return f.read()

    def test_ping_both_families(self):
        for ns, dst, fam in ((self.h1, "198.51.100.2", "-4"), (self.h1, "2001:db8:2::2", "-6"),
                             (self.h2, "192.0.2.2", "-4"), (self.h2, "2001:db8:1::2", "-6")):
            r = self.nsrun(ns, "ping", fam, "-c", "3", "-i", "0.2", "-W", "2", dst, check=False)
            self.assertIn(" 0% packet loss", r, f"ping {dst} from {ns}:\n{r}")
        # An ARP request nobody answers goes to quarx-ctl through the wire.
        arp = ("ffffffffffff" + H1MAC.replace(":", "") + "0806" + "0001080006040001" +
               H1MAC.replace(":", "") + "c0000202" + "000000000000" + "c0000263")
        self.nsrun(self.h1, "/usr/bin/python3", TOOL, "send-hex", "eth0", arp)
        time.sleep(0.5)
        self.assertRegex(self.ctl_output(), r"punt port=0 ethertype=0x0806 len=42")
        # Every frame received was forwarded, punted (sent on the CPU port)
        # or dropped, exactly one of them: the host adds nothing and loses
        # nothing on the way.
        time.sleep(1.5)
        last = {}
        for l in self.ctl_output().splitlines():
            if l.startswith("counter "):
                f = [int(x) for x in l.split()[1:]]
                last[f[0]] = f[1:]
        self.assertEqual(sorted(last), [0, 1, 2])
        rx, tx, drop = (sum(v[i] for v in last.values()) for i in (0, 2, 4))
        self.assertEqual(rx, tx + drop, last)
        self.assertGreaterEqual(last[1][2], 6, "echo requests and replies out of port 1")
        # The controller's MTU reaches the interface through the device (the
        # host kept CAP_NET_ADMIN for this).
        self.qctl.stdin.write("mtu 1 1400\n")
        self.qctl.stdin.flush()
        time.sleep(0.5)
        self.assertIn("mtu 1400", self.nsrun(self.r, "ip", "link", "show", "r1"))
        self.dp.terminate()
        self.assertEqual(self.dp.wait(timeout=10), 0)
        # Routed frames leave in the mbuf they came in: each went back to
        # the pool once, sent or dropped.
        with open(os.path.join(BUILD, f"e2e-{self.tag}.log")) as f:
            self.assertNotIn("not returned", f.read())


if __name__ == "__main__":
    unittest.main()
