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
from qxlab import HOST_BIN, ROOT  # noqa: E402

CTL = os.path.join(ROOT, "tools", "quarx-ctl")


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
            (["--tx", "rings", "lo"], "tx 'rings' is not ring, sendmmsg or xdp"),
            (["lo", "--threads"], "option '--threads' needs an argument"),
            (["--metrics", "localhost:9100", "lo"], "metrics address 'localhost' is not a numeric"),
            (["--console-socket", "/tmp/" + "a" * 110, "lo"], "is longer than 107 bytes"),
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


class ControllerStdin(unittest.TestCase):
    """quarx-ctl sends every line of its standard input, however many
    arrive at once and whether or not the last one ends in a newline."""

    def test_lines_arriving_together_are_all_sent(self):
        port = free_port()
        ctl = subprocess.Popen([sys.executable, CTL, "--listen", f"127.0.0.1:{port}"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            self.assertIn(b"listening", ctl.stdout.readline())
            dp = socket.create_connection(("127.0.0.1", port), timeout=5)
            dp.sendall(b"platform quarx/test\r\nnomore\r\n")
            dp.settimeout(5)

            def receive(lines):
                got = b""
                while got.count(b"\n") < lines:
                    data = dp.recv(4096)
                    if not data:
                        break
                    got += data
                return got.split(b"\n")[:-1]

            # One write, standard input left open: nothing may wait for more input.
            ctl.stdin.write(b"mtu 0 9000\nstats 0\n\nmtu 1 9000\r\nstate 1 1")
            ctl.stdin.flush()
            self.assertEqual(receive(3), [b"mtu 0 9000", b"stats 0", b"mtu 1 9000"])
            ctl.stdin.close()
            self.assertEqual(receive(1), [b"state 1 1"], "the unterminated last line, at the end of input")
            dp.close()
        finally:
            ctl.kill()
            ctl.wait()
            ctl.stdout.close()


if __name__ == "__main__":
    unittest.main()
