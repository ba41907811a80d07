"""TCP super-frames from a sender with offloads, routed out of an interface
whose offloads are off: the host cuts them itself and every byte arrives."""
import hashlib
import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from qxlab import Lab, inns  # noqa: E402
from test_host_traffic import counters, stats_text  # noqa: E402

SIZE = 32 << 20


class EgressWithoutOffloads(Lab):

    def setUp(self):
        super().setUp()
        self.routed_pair(offloads=True)
        self.nsrun(self.r, "ethtool", "-K", "r1", "tx", "off", "tso", "off", "gso", "off")
        # The host reads the offloads again with each port state it reports.
        mark = len(self.ctl.snapshot())
        self.ctl.wait_for(lambda l: l.startswith("state 1 "), start=mark)

    def test_super_frames_are_cut_and_delivered(self):
        data = os.urandom(1 << 20) * (SIZE >> 20)
        with inns(self.h2):
            srv = socket.create_server(("198.51.100.2", 5001))
        with inns(self.h1):
            cli = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.closers += [srv, cli]
        got = hashlib.sha256()
        count = [0]

        def receive():
            conn, _ = srv.accept()
            with conn:
                while True:
                    b = conn.recv(1 << 20)
                    if not b:
                        return
                    got.update(b)
                    count[0] += len(b)

        rx = threading.Thread(target=receive, daemon=True)
        rx.start()
        cli.settimeout(30)
        cli.connect(("198.51.100.2", 5001))
        cli.sendall(data)
        cli.shutdown(socket.SHUT_WR)
        rx.join(timeout=30)
        self.assertFalse(rx.is_alive(), f"{count[0]} of {SIZE} bytes arrived")
        self.assertEqual(count[0], SIZE)
        self.assertEqual(got.hexdigest(), hashlib.sha256(data).hexdigest())
        lib = counters(self.ctl)[1]
        st, _ = stats_text(self.ctl, 1)
        self.assertGreater(st["host_sw_segments"], 0, "super-frames were cut by the host")
        self.assertEqual(st["host_tx_errors"], 0, st)
        self.assertEqual(st["host_tx_packets"], lib[2], (lib, st))


if __name__ == "__main__":
    unittest.main()
