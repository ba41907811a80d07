"""What an operator sees of a running quarx-host: drop reasons per port
and the console attached through its Unix socket with quarx-ctl console."""
import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from qxlab import BUILD, ROOT, RMAC0, RMAC1, H1MAC, H2MAC, Controller, CpuWire, Lab, inns, sh  # noqa: E402
from qxlab import HOST_BIN  # noqa: E402
from test_dpdk import DPDK_BIN, Eal, free_port  # noqa: E402

CTL = os.path.join(ROOT, "tools", "quarx-ctl")


def console(path, words, timeout=10):
    """The output of quarx-ctl console for these words."""
    r = subprocess.run([CTL, "console", path], input="".join(w + "\n" for w in words), capture_output=True,
                       text=True, timeout=timeout)
    if r.returncode != 0:
        raise AssertionError(f"quarx-ctl console failed: {r.stderr.strip()}")
    return r.stdout


def drop_rows(text):
    """The rows of the console's "d": {(iface, reason): (dropped, punted)}."""
    rows = {}
    for line in text.splitlines():
        f = line.split()
        if len(f) == 4 and f[2].isdigit() and f[3].isdigit():
            rows[(f[0], f[1])] = (int(f[2]), int(f[3]))
    return rows


class Operator(Lab):
    """r0 and r1 of quarx-host face two namespaces that have no addresses
    and no IPv6: every frame the router sees is one the test sent."""

    names = ("r0", "r1")
    metrics = "127.0.0.1:9100"

    def start(self):
        self.cpu = CpuWire(self.r)
        return self.router(self.r, ["r0", "r1"], self.cpu,
                           args=["--console-socket", self.sock, "--metrics", self.metrics])

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="qxop")
        self.sock = os.path.join(self.tmp, "console.sock")
        self.r, self.h1, self.h2 = self.ns("r"), self.ns("h1"), self.ns("h2")
        for ns in (self.h1, self.h2):
            for conf in ("all", "default"):
                sh("ip", "netns", "exec", ns, "sysctl", "-qw", f"net.ipv6.conf.{conf}.disable_ipv6=1")
        self.link(self.r, "r0", self.h1, "eth0", RMAC0, H1MAC)
        self.link(self.r, "r1", self.h2, "eth0", RMAC1, H2MAC)
        self.ctl = self.start()
        self.ctl.send("portvrf add 0 1", "portvrf add 1 1", "route4 add 198.51.100.0 24 4097 0 1",
                      f"neigh4 add 4097 198.51.100.2 {H2MAC} 1 {RMAC1} 1")
        # The commands are in once the last one shows.
        out = self.wait_console(["n"], lambda o: len(o.splitlines()) == 2)
        self.assertEqual(len(out.splitlines()), 2, out)

    def tearDown(self):
        super().tearDown()
        sh("rm", "-rf", self.tmp, check=False)

    def send(self, ns, frames):
        with inns(ns):
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
            s.bind(("eth0", 0))
            for f in frames:
                s.send(f)
            s.close()

    def wait_console(self, words, pred, timeout=10):
        end = time.monotonic() + timeout
        while True:
            out = console(self.sock, words)
            if pred(out) or time.monotonic() > end:
                return out
            time.sleep(0.05)

    def send_refused(self):
        """3 frames of expired TTL and 4 without a route into port 0, 5 of an
        unknown ethertype into port 1."""
        from scapy.all import Ether, IP, UDP, Raw
        to_r0 = Ether(dst=RMAC0, src=H1MAC)
        ttl = bytes(to_r0 / IP(src="192.0.2.2", dst="198.51.100.2", ttl=1) / UDP(dport=9) / Raw(b"ttl"))
        noroute = bytes(to_r0 / IP(src="192.0.2.2", dst="203.0.113.9") / UDP(dport=9) / Raw(b"no route"))
        ethertype = bytes(Ether(dst=RMAC1, src=H2MAC, type=0x88b5) / Raw(bytes(46)))
        self.send(self.h1, [ttl] * 3 + [noroute] * 4)
        self.send(self.h2, [ethertype] * 5)

    def test_drop_reasons_name_the_receiving_port(self):
        self.send_refused()
        n0, n1 = self.names
        want = {(n0, "ttl-expired"): 3, (n0, "no-route"): 4, (n1, "unknown-ethertype"): 5}

        def totals(out):
            return {k: sum(v) for k, v in drop_rows(out).items()}
        out = self.wait_console(["d"], lambda o: totals(o) == want)
        self.assertEqual(totals(out), want, out)
        self.assertTrue(out.startswith("                           iface               reason    dropped     punted\n"),
                        out)
        # The same frames on the interface counters: received and dropped there.
        rows = {l.split()[0]: [int(x) for x in l.split()[1:]] for l in console(self.sock, ["i"]).splitlines()[1:]}
        self.assertEqual(rows[n0][0], 7)
        self.assertEqual(rows[n1][0], 5)

    def test_attached_console_serves_clients_one_after_another(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.sock).st_mode), 0o600)
        self.assertTrue(stat.S_ISSOCK(os.stat(self.sock).st_mode))
        self.assertEqual(os.stat(self.sock).st_uid, 0)
        help_ = console(self.sock, ["?"])
        self.assertTrue(help_.startswith("commands:\nh - this help\n"), help_)
        self.assertIn("d - drop reasons per port\n", help_)
        # Clients that ask for a lot and go away in the middle of the output.
        for _ in range(3):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.sock)
            s.sendall(b"i d p ? " * 100)
            s.recv(100)
            s.close()
        # Several words on a line, and an unknown one, as on standard input.
        lines = console(self.sock, ["p zork", "i"]).splitlines()
        self.assertEqual(lines[:4], ["      port cmd        vrf     bridge",
                                     "         0   1          1          0",
                                     "         1   1          1          0",
                                     "unknown command 'zork', try ?"], lines)
        self.assertEqual(lines[4], "                           iface         rx         tx       drop"
                                   "         rx         tx       drop")
        self.assertEqual([l.split()[0] for l in lines[5:7]], list(self.names))
        self.assertEqual(len(lines), 8, lines)
        self.assertIsNone(self.procs[0].poll())

    def scrape(self):
        with inns(self.r):
            with urllib.request.urlopen(f"http://{self.metrics}/metrics", timeout=5) as r:
                return r.headers.get("Content-Type"), r.read().decode()

    def prom_query(self, q):
        url = "http://127.0.0.1:9090/api/v1/query?" + urllib.parse.urlencode({"query": q})
        try:
            with inns(self.r):
                with urllib.request.urlopen(url, timeout=2) as r:
                    res = json.loads(r.read())["data"]["result"]
        except OSError:
            return None
        return [int(float(x["value"][1])) for x in res]

    def test_metrics_scraped_by_prometheus(self):
        self.send_refused()
        n0, n1 = self.names
        end = time.monotonic() + 10
        while f'quarx_port_rx_packets_total{{port="1",name="{n1}"}} 5' not in self.scrape()[1]:
            self.assertLess(time.monotonic(), end, self.scrape()[1])
            time.sleep(0.05)
        ctype, text = self.scrape()
        self.assertTrue(ctype.startswith("text/plain; version=0.0.4"), ctype)
        self.assertIn('quarx_drop_reason_packets_total{port="0",name="%s",reason="no-route"} ' % n0, text)
        self.assertIn("# TYPE quarx_port_rx_packets_total counter\n", text)
        # The host program's own drops, from its stats text, by kind.
        self.assertRegex(text, r'\nquarx_host_drops_total\{port="1",name="%s",kind="[a-z_]+"\} 0\n' % n1)
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
        # A real server scrapes it, and its query API gives the frames sent.
        cfg = os.path.join(self.tmp, "prometheus.yml")
        with open(cfg, "w") as f:
            f.write("global:\n  scrape_interval: 200ms\n  scrape_timeout: 200ms\n"
                    "scrape_configs:\n  - job_name: quarx\n    static_configs:\n"
                    f"      - targets: ['{self.metrics}']\n")
        self.popen_ns(self.r, "prometheus", f"--config.file={cfg}", f"--storage.tsdb.path={self.tmp}/data",
                      "--web.listen-address=127.0.0.1:9090")
        queries = {f'quarx_port_rx_packets_total{{name="{n0}"}}': [7],
                   # Punted or, past the punt budget, dropped.
                   f'quarx_drop_reason_punted_packets_total{{name="{n1}",reason="unknown-ethertype"}} + '
                   f'quarx_drop_reason_packets_total{{name="{n1}",reason="unknown-ethertype"}}': [5]}
        end = time.monotonic() + 30
        got = {}
        while time.monotonic() < end:
            got = {q: self.prom_query(q) for q in queries}
            if got == queries:
                break
            time.sleep(0.2)
        self.assertEqual(got, queries)

    def test_capture_both_directions_read_by_tshark_and_tcpdump(self):
        from scapy.all import Ether, IP, UDP, Raw
        self.ctl.send("route4 add 192.0.2.0 24 4096 0 1", f"neigh4 add 4096 192.0.2.2 {H1MAC} 1 {RMAC0} 0")
        self.wait_console(["n"], lambda o: len(o.splitlines()) == 3)
        # The router writes the file as the user it runs as after start-up.
        cap = os.path.join(self.tmp, "cap")
        os.mkdir(cap)
        os.chown(cap, 1, 1)
        os.chmod(self.tmp, 0o711)
        out1 = [bytes(Ether(dst=RMAC0, src=H1MAC) / IP(src="192.0.2.2", dst="198.51.100.2") / UDP(dport=9) /
                      Raw(b"out %d" % i)) for i in range(3)]
        in1 = [bytes(Ether(dst=RMAC1, src=H2MAC) / IP(src="198.51.100.2", dst="192.0.2.2") / UDP(dport=9) /
                     Raw(b"in %d" % i)) for i in range(4)]
        first = os.path.join(cap, "r1.pcapng")
        self.assertEqual(console(self.sock, [f"c1,{first},100"]), f"capturing port 1 into {first}\n")
        with inns(self.h2):
            rx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
            rx.bind(("eth0", 0))
        rx.settimeout(5)
        self.closers.append(rx)
        self.send(self.h1, out1)
        self.send(self.h2, in1)
        # The socket sees h2's own frames going out too: only those that arrive.
        arrived = []
        while len(arrived) < len(out1):
            data, addr = rx.recvfrom(65536)
            if addr[2] != socket.PACKET_OUTGOING:
                arrived.append(data)
        self.wait_console(["c"], lambda o: ": 7 frames" in o)
        status = console(self.sock, ["c-"])
        self.assertRegex(status, r"^capture off \(the last one, into .*, stopped: 7 frames, \d+ bytes, "
                                 r"0 not captured\)\n$")
        r = subprocess.run(["tshark", "-r", first, "-T", "json", "-x"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = []
        for pkt in json.loads(r.stdout):
            layers = pkt["_source"]["layers"]
            frame = layers["frame"]
            got.append((frame["frame.interface_id"], frame.get("frame.packet_flags_tree", {}).get(
                "frame.packet_flags_direction"), bytes.fromhex(layers["frame_raw"][0])))
        sent_out = sorted(g[2] for g in got if g[1] == "0x00000002")
        received = sorted(g[2] for g in got if g[1] == "0x00000001")
        self.assertEqual({g[0] for g in got}, {"1"})
        self.assertEqual(sent_out, sorted(arrived))
        self.assertEqual(received, sorted(in1))
        # A limit of frames ends the capture when full; tcpdump reads it too.
        second = os.path.join(cap, "all.pcapng")
        console(self.sock, [f"c*,{second},5"])
        self.send(self.h1, out1)
        self.send(self.h2, in1)
        self.wait_console(["c"], lambda o: "full" in o)
        r = subprocess.run(["tcpdump", "-n", "-r", second], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 5, r.stdout)
        self.assertIn("full: 5 frames", console(self.sock, ["c"]))


class OperatorDpdk(Operator):
    """The same through quarx-dpdk's workers on net_af_packet ports."""

    names = ("net_af_packet0", "net_af_packet1")

    def start(self):
        if not os.path.exists(DPDK_BIN):
            self.fail(f"{DPDK_BIN} is not built")
        sh("ip", "netns", "exec", self.r, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1")
        ctl = Controller(self.r)
        self.eal = Eal("net_af_packet0,iface=r0", "net_af_packet1,iface=r1")
        self.closers.append(self.eal)
        log = open(os.path.join(BUILD, f"e2e-{self.tag}.log"), "w")
        self.closers.append(log)
        p = subprocess.Popen(["ip", "netns", "exec", self.r, DPDK_BIN, *self.eal.args, "--", "--no-console",
                              "--controller", "127.0.0.1:9080", "--platform", "e2e", "--console-socket", self.sock,
                              "--metrics", self.metrics,
                              "--cpu-wire", "127.0.0.1:9001,127.0.0.1:9002"],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                             env=dict(os.environ, quarxNOCMDS="1", quarxNOCONS="1"))
        # The data plane first: its workers must stop before the namespaces go.
        self.procs.insert(0, p)
        ctl.accept(timeout=20)
        return ctl


class Consoles(unittest.TestCase):
    """The console on standard input and the attached one answer the same
    words with the same output (a quarx-host of two UDP wires, loopback)."""

    def test_standard_input_and_socket_say_the_same(self):
        tmp = tempfile.mkdtemp(prefix="qxcon")
        self.addCleanup(sh, "rm", "-rf", tmp)
        sock = os.path.join(tmp, "console.sock")
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        self.addCleanup(srv.close)
        u1, u2 = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
        out = open(os.path.join(tmp, "stdout"), "w+")
        self.addCleanup(out.close)
        h = subprocess.Popen([HOST_BIN, "--console", "--console-socket", sock, "--controller",
                              f"127.0.0.1:{srv.getsockname()[1]}", f"udp:127.0.0.1:{u1},127.0.0.1:{u2}",
                              f"udp:127.0.0.1:{u2},127.0.0.1:{u1}"],
                             stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL,
                             env=dict(os.environ, quarxNOCMDS="1"))
        self.addCleanup(h.wait)
        self.addCleanup(h.kill)
        self.addCleanup(h.stdin.close)
        srv.settimeout(10)
        conn, _ = srv.accept()
        self.addCleanup(conn.close)
        end = time.monotonic() + 10
        while not os.path.exists(sock):
            self.assertLess(time.monotonic(), end)
            time.sleep(0.05)
        words = ["?", "i", "zork", "c", "cx", "p", "d"]
        attached = console(sock, [" ".join(words)])
        h.stdin.write(("\n".join(words) + "\n").encode())
        h.stdin.flush()
        # A prompt before every word and after the last one.
        while True:
            out.seek(0)
            text = out.read()
            if text.count("> ") >= len(words) + 1 or time.monotonic() > end:
                break
            time.sleep(0.05)
        self.assertEqual(text.replace("> ", ""), attached)
        self.assertIn("c - packet capture", attached)
        self.assertIn("unknown command 'zork', try ?\n", attached)
        self.assertIn("capture off\n", attached)


if __name__ == "__main__":
    unittest.main()
