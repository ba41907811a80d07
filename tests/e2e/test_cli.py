"""quarx-host command-line errors: one clear line, non-zero exit."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from qxlab import HOST_BIN  # noqa: E402


def run(*args):
    return subprocess.run([HOST_BIN, *args], capture_output=True, text=True, timeout=10)


class CommandLine(unittest.TestCase):
    def test_help_and_version(self):
        self.assertEqual(run("--help").returncode, 0)
        self.assertIn("Usage: quarx-host", run("--help").stdout)
        self.assertRegex(run("--version").stdout, r"^quarx-host \d")

    def test_bad_input(self):
        cases = [
            (["qx-no-such-if0", "udp:127.0.0.1:19004,127.0.0.1:19005"], "no such interface"),
            (["lo"], "no CPU port: the last port ('lo') is not a UDP wire"),
            (["lo", "tap:qxnocpu0"], "no CPU port"),
            (["udp:1.2.3:9000,127.0.0.1:9001"], "not a numeric"),
            (["udp:127.0.0.1:9000"], "needs LOCAL:PORT,REMOTE:PORT"),
            (["--cpu-port", "5", "udp:127.0.0.1:19000,127.0.0.1:19001"], "out of range"),
            (["--cpu-port", "x", "lo"], "not a number"),
            (["--controller", "localhost:9080", "udp:127.0.0.1:19002,127.0.0.1:19003"], "not a numeric"),
            ([], "no ports"),
            (["udp:127.0.0.1:%d,127.0.0.1:9" % (20000 + i) for i in range(129)], "at most 128 ports"),
            (["--bogus"], "unrecognized option"),
        ]
        for args, text in cases:
            r = run(*args)
            self.assertNotEqual(r.returncode, 0, args[:2])
            self.assertIn(text, r.stderr, args[:2])

    def test_raw_socket_needs_permission(self):
        # Without the capability rather than as another user: the build
        # tree may well be unreadable to any other user.
        r = subprocess.run(["setpriv", "--bounding-set=-net_raw,-net_admin", "--inh-caps=-net_raw,-net_admin",
                            HOST_BIN, "lo", "udp:127.0.0.1:19006,127.0.0.1:19007"], capture_output=True, text=True, timeout=10)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("raw socket", r.stderr)


if __name__ == "__main__":
    unittest.main()
