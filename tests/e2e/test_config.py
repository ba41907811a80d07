"""The configuration file quarx-host and quarx-cp share: each bad line one
error naming the file and line before anything starts, the other program's
statements left alone, and options overriding the file."""
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CP_BIN  # noqa: E402
from qxlab import HOST_BIN  # noqa: E402
from test_logging import free_port, lines  # noqa: E402


def run(prog, text, *args):
    with tempfile.NamedTemporaryFile("w", suffix=".conf") as f:
        f.write(text)
        f.flush()
        r = subprocess.run([prog, "--config", f.name, *args], stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=10)
        return r, f.name


class BadLines(unittest.TestCase):
    def test_each_bad_line_is_one_error_with_its_place(self):
        cases = [
            # program, the second line of the file, expected text
            (HOST_BIN, "bogus 1", "unknown statement 'bogus' (known: controller, cpu-wire, port"),
            (CP_BIN, "bogus 1", "unknown statement 'bogus'"),
            (HOST_BIN, "port 0 dev=qxnosuch9", "port 0: no such interface 'qxnosuch9'"),
            (HOST_BIN, "port 0 mac=02:00:00:00:01:01", "port 0: no dev= (expected dev=IFACE"),
            (HOST_BIN, "port 200 dev=lo", "expected 'port N dev=PORT ...' with N from 0 to 127"),
            (HOST_BIN, "threads 0", "threads '0' is not a number from 1 to 64"),
            (HOST_BIN, "cpus 3-1", "CPU list '3-1'"),
            (HOST_BIN, "tx fast", "tx 'fast' is not ring, sendmmsg or xdp"),
            (HOST_BIN, "controller 1.2.3:4", "controller address '1.2.3' is not a numeric"),
            (CP_BIN, "controller 1.2.3:4", "controller address '1.2.3' is not a numeric"),
            (HOST_BIN, "cpu-wire 127.0.0.1:1", "expected 'cpu-wire HOSTADDR:PORT CPADDR:PORT'"),
            (CP_BIN, "cpu-wire 127.0.0.1:1 x", "CPU wire 'x' is not ADDRESS:PORT"),
            (HOST_BIN, "log-level loud", "log level 'loud' is not error, warning, info or debug"),
            (CP_BIN, "log-level loud", "log level 'loud'"),
            (CP_BIN, "port 0 dev=lo mtu=5", "port 0: MTU '5' is not a number from 68 to 65535"),
            (CP_BIN, "netns", "expected 'netns NAME'"),
            (CP_BIN, "table 5", "expected 'table TABLE vrf VRF'"),
        ]
        for prog, line, text in cases:
            r, path = run(prog, f"# first line\n{line}\n")
            self.assertEqual(r.returncode, 2, (line, r.stderr))
            self.assertEqual(len(lines(r.stderr)), 1, (line, r.stderr))
            self.assertIn(f"{path}:2: {text}", r.stderr, line)

    def test_missing_file_only_when_named(self):
        r = subprocess.run([HOST_BIN, "--config", "/nonexistent/quarx.conf", "lo"], capture_output=True, text=True,
                           timeout=10)
        self.assertEqual(r.returncode, 2)
        self.assertIn("cannot read configuration file '/nonexistent/quarx.conf'", r.stderr)


class Override(unittest.TestCase):
    """The host says which controller it waits for: the file's, unless the
    option names another."""

    def waiting_for(self, text, *args):
        with tempfile.NamedTemporaryFile("w", suffix=".conf") as f:
            f.write(text)
            f.flush()
            p = subprocess.Popen([HOST_BIN, "--config", f.name, "--no-console", *args], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                return p.stderr.readline()
            finally:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=5)
                p.stderr.close()

    def test_options_override_the_file(self):
        a, b, w1, w2 = free_port(), free_port(), free_port(), free_port()
        # quarx-cp's statements are known to quarx-host, and left alone.
        text = f"controller 127.0.0.1:{a}\ncpu-wire 127.0.0.1:{w1} 127.0.0.1:{w2}\nnetns qxnone\ntable 100 vrf 2\n"
        self.assertIn(f"waiting for the controller at 127.0.0.1:{a} ", self.waiting_for(text))
        self.assertIn(f"waiting for the controller at 127.0.0.1:{b} ",
                      self.waiting_for(text, "--controller", f"127.0.0.1:{b}"))


if __name__ == "__main__":
    unittest.main()
