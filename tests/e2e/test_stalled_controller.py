"""A controller that stops reading: once the channel is full, policed
traffic and the budgeted punts keep their rates, because their refills do
not wait on the writes to the controller.

QUARX_STALL_SECONDS (default 0: only until the refills are proven) keeps
the stall that long and prints the rates measured before and during it."""
import os
import re
import select
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from qxlab import Lab, inns  # noqa: E402

STALL = float(os.environ.get("QUARX_STALL_SECONDS", "0"))
# The policer on port 1: bytes per 100 ms.
RATE = 2000
PAYLOAD = 200


class StalledController(Lab):

    def router(self, rns, *args, **kw):
        # Small buffers on the channel, so that a few kilobytes of replies
        # fill it: the controller's window and the data plane's send buffer.
        for name in ("tcp_rmem", "tcp_wmem"):
            self.nsrun(rns, "sysctl", "-qw", f"net.ipv4.{name}=4096 4096 4096")
        return super().router(rns, *args, **kw)

    def setUp(self):
        super().setUp()
        ctl = self.routed_pair()
        ctl.send(f"ratein add 1 {RATE} 100")
        with inns(self.h1):
            self.sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
            self.sink.bind(("192.0.2.2", 9999))
            self.expiring = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.expiring.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 1)
        with inns(self.h2):
            self.policed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.closers += [self.sink, self.expiring, self.policed]
        self.cpu.sock.setblocking(False)
        self.sink.setblocking(False)

    def drain(self, sock):
        n = 0
        while True:
            try:
                sock.recv(70000)
            except BlockingIOError:
                return n
            n += 1

    def offer(self, seconds=None, until=None, deadline=20):
        """Offer both flows (each far above what passes) and count what
        passes: budgeted punts at the CPU wire, policed datagrams at h1.
        Runs for seconds, or until until(punts, policed) holds."""
        punts = policed = 0
        start = time.monotonic()
        end = start + (seconds if seconds is not None else deadline)
        while time.monotonic() < end:
            for _ in range(20):
                self.expiring.sendto(b"x" * PAYLOAD, ("198.51.100.2", 9))
                self.policed.sendto(b"y" * PAYLOAD, ("192.0.2.2", 9999))
            select.select([], [], [], 0.002)
            punts += self.drain(self.cpu.sock)
            policed += self.drain(self.sink)
            if until is not None and until(punts, policed):
                break
        return punts, policed, time.monotonic() - start

    def send_q(self):
        """The data plane's unsent bytes on the channel."""
        for line in self.nsrun(self.r, "ss", "-tnH").splitlines():
            f = line.split()
            if len(f) >= 5 and f[4] == "127.0.0.1:9080":
                return int(f[2])
        return 0

    def test_refills_go_on_while_the_controller_stalls(self):
        before = self.offer(seconds=1.0)
        self.ctl.reading.clear()
        # Port queries make replies of a kilobyte or two each; the channel is
        # full once its unsent bytes stop growing while replies keep coming.
        last, steady, deadline = -1, 0, time.monotonic() + 30
        while steady < 5:
            self.assertLess(time.monotonic(), deadline, "the channel never filled")
            for _ in range(3):
                self.ctl.conn.send(b"stats 0\n")
            time.sleep(0.2)
            q = self.send_q()
            steady = steady + 1 if q > 0 and q == last else 0
            last = q
        self.drain(self.cpu.sock)
        self.drain(self.sink)
        # With the refills stopped, not more than one tick's worth of either
        # would pass from here on: a dozen punts, RATE bytes.
        per_tick = RATE // (PAYLOAD + 28) + 1
        punts, policed, _ = self.offer(until=lambda p, q: p >= 6 * 11 and q >= 6 * per_tick)
        self.assertGreaterEqual(punts, 6 * 11, "budgeted punts stopped with the controller")
        self.assertGreaterEqual(policed, 6 * per_tick, "policed traffic stopped with the controller")
        if STALL > 0:
            during = self.offer(seconds=STALL)
            with open(f"/proc/{self.procs[0].pid}/status") as f:
                rss = re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)
            for name, (p, q, t) in (("before", before), ("during", during)):
                print(f"\n{name} the stall: {p / t:.0f} punts/s, {q / t:.0f} policed datagrams/s over {t:.0f} s",
                      file=sys.stderr)
            print(f"channel unsent bytes {self.send_q()}, quarx-host VmRSS {rss} kB", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
