"""quarx-host's arguments and signals: a port given twice, bad thread and
CPU lists, and SIGINT/SIGTERM while it still waits for its controller."""
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from qxlab import HOST_BIN  # noqa: E402


def run(*args):
    return subprocess.run([HOST_BIN, *args], capture_output=True, text=True, timeout=10)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Arguments(unittest.TestCase):
    def test_rejected_with_a_clear_message(self):
        wire = "udp:127.0.0.1:19010,127.0.0.1:19011"
        cases = [
            (["lo", "if:lo"], "port 1: 'if:lo' is the same port as port 0 ('lo')"),
            ([wire, "udp:127.0.0.1:19010,127.0.0.1:19999"], "is the same port as port 0"),
            (["--threads", "0", "lo"], "threads '0' is not a number from 1 to 64"),
            (["--threads", "65", "lo"], "threads '65'"),
            (["--cpus", "3-1", "lo"], "CPU list '3-1'"),
            (["--cpus", "1,", "lo"], "CPU list '1,'"),
            (["--cpus", "x", "lo"], "CPU list 'x'"),
        ]
        for args, text in cases:
            r = run(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(text, r.stderr, args)


class Signals(unittest.TestCase):
    """Nobody listens at the controller address: the host keeps trying,
    and a signal must still end it at once."""

    def test_signal_while_connecting(self):
        for sig, word in ((signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupted")):
            a, b = free_port(), free_port()
            p = subprocess.Popen([HOST_BIN, "--no-console", "--controller", f"127.0.0.1:{free_port()}",
                                  f"udp:127.0.0.1:{a},127.0.0.1:{b}"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                first = p.stderr.readline()
                self.assertIn("waiting for the controller", first)
                time.sleep(0.3)
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=3), 0, word)
                self.assertIn(word, p.stderr.read())
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                p.stderr.close()


if __name__ == "__main__":
    unittest.main()
