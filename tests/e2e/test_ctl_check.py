"""quarx-ctl checks each command line against docs/commands.md before it
sends it: the reference's own examples pass, malformed lines are refused
with the reason and the expected form, --no-check sends them anyway."""
import importlib.machinery
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from qxlab import HOST_BIN, ROOT  # noqa: E402
from test_dpdk import free_port  # noqa: E402

CTL = os.path.join(ROOT, "tools", "quarx-ctl")
ctl = importlib.machinery.SourceFileLoader("quarx_ctl", CTL).load_module()


class Reference(unittest.TestCase):
    ref = ctl.Reference()

    def test_every_example_of_the_reference_passes(self):
        self.assertGreater(len(self.ref.rows), 150)
        for word, (_, example) in self.ref.rows.items():
            self.assertIsNone(self.ref.check(example), example)
        # The same line with underscores and a slash, as the session reads it.
        self.assertIsNone(self.ref.check("route4_add_198.51.100.0/24_4096_0_1"))

    def test_malformed_lines_refused_with_the_reason(self):
        cases = [
            ("route4 add 300.1.1.0/24 4096 0 1", "token 2 (ADDRESS) '300.1.1.0' is not an IPv4 address"),
            ("route4 add 198.51.100.0/24", "4 tokens, route4 takes 7"),
            ("route4 add 198.51.100.0/24 4096 0 1 9", "8 tokens, route4 takes 7"),
            ("rout4 add 198.51.100.0/24 4096 0 1", "unknown command word 'rout4' (did you mean 'route4'?)"),
            ("mtu 0 abc", "token 2 (MTU) 'abc' is not a decimal number"),
            ("mtu 0 70000", "token 2 (MTU) '70000' is not from 0 to 65535"),
            ("route4 add 198.51.100.1/24 4096 0 1", "host bits set in 198.51.100.1 (the prefix is 198.51.100.0/24)"),
            ("route4 add 198.51.100.0/33 4096 0 1", "is not a prefix length from 0 to 32"),
            ("route6 add 2001:db8::/129 4099 0 1", "is not a prefix length from 0 to 128"),
            ("route6 add 192.0.2.0/24 4099 0 1", "is not an IPv6 address"),
            ("route4 dle 198.51.100.0/24 4096 0 1", "token 1 (OP) 'dle' is not add or del"),
            ("route4 add  198.51.100.0/24 4096 0 1", "empty token 2"),
            ("neigh4 add 4096 192.0.2.2 02:00:00:00:01 1 02:00:00:00:01:01 0", "is not a MAC"),
            ("label4 add 1048576 4096 0 204", "token 2 (LABEL) '1048576' is not from 0 to 1048575"),
            ("inacl4 add 0 10 permt 6 255 192.0.2.0 255.255.255.0 0.0.0.0 0.0.0.0 0 0 23 65535 0 0 0 0 0 0",
             "token 4 (ACTION) 'permt' is not permit, deny or punt"),
            ("labsnei add 4102 02:00:00:00:02:02 1 02:00:00:00:02:01 1 1 3 100 200", "COUNT is 3 but 2 labels"),
            ("packout add 1 14 1 0 -1 0 ffffffffffff0200000002018", "is not hex bytes"),
            ("portvrf add 0 99999999999", "does not fit 32 bits"),
        ]
        for line, why in cases:
            got = self.ref.check(line)
            self.assertIsNotNone(got, line)
            self.assertIn(why, got, line)

    def test_check_mode_names_the_expected_form(self):
        r = subprocess.run([CTL, "--check"], input="portvrf add 0 1\nroute4 add 198.51.100.0/24\n",
                           capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "quarx-ctl: refused 'route4 add 198.51.100.0/24': 4 tokens, route4 takes 7; "
                                   "expected: route4 OP ADDRESS LEN NEIGHBOUR - VRF (e.g. route4 add 198.51.100.0 "
                                   "24 4096 0 1) (--no-check sends it anyway)\n")
        r = subprocess.run([CTL, "--check"], input="portvrf add 0 1\n", capture_output=True, text=True, timeout=10)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_closed_output_pipe_is_quiet(self):
        r = subprocess.run(f"'{CTL}' --commands | head -1", shell=True, capture_output=True, text=True,
                           timeout=10)
        self.assertEqual(r.stderr, "")
        self.assertTrue(r.stdout.startswith("quit"), r.stdout)


class Session(unittest.TestCase):
    """quarx-ctl as the controller of a quarx-host on loopback (a UDP wire
    for its only port): a refused line never reaches the data plane."""

    def test_refused_lines_are_not_sent_and_no_check_sends_them(self):
        if not os.path.exists(HOST_BIN):
            self.fail(f"{HOST_BIN} is not built")
        tmp = tempfile.mkdtemp(prefix="qxchk")
        self.addCleanup(subprocess.run, ["rm", "-rf", tmp])
        sock = os.path.join(tmp, "console.sock")
        script = os.path.join(tmp, "script")

        def session(lines, *opts):
            with open(script, "w") as f:
                f.write("".join(l + "\n" for l in lines))
            port = free_port(socket.SOCK_STREAM)
            c = subprocess.Popen([CTL, "--listen", f"127.0.0.1:{port}", "--script", script, "--no-stdin", *opts],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            self.addCleanup(c.kill)
            u1, u2 = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
            h = subprocess.Popen([HOST_BIN, "--no-console", "--console-socket", sock, "--controller",
                                  f"127.0.0.1:{port}", f"udp:127.0.0.1:{u1},127.0.0.1:{u2}", f"udp:127.0.0.1:{u2},127.0.0.1:{u1}"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=dict(os.environ, quarxNOCMDS="1", quarxNOCONS="1"))
            self.addCleanup(h.wait)
            self.addCleanup(h.terminate)
            end = time.monotonic() + 10
            out = ""
            while time.monotonic() < end:
                if os.path.exists(sock):
                    out = subprocess.run([CTL, "console", sock], input="p\n", capture_output=True, text=True,
                                         timeout=10).stdout
                    if "         0   1          1          0" in out:
                        break
                time.sleep(0.05)
            h.terminate()
            h.wait()
            c.kill()
            return out, c.communicate()[1]

        rows, err = session(["portvrf add 1 abc", "portvrf add 0 1"])
        self.assertIn("quarx-ctl: " + script + ": refused 'portvrf add 1 abc': token 3 (VRF) 'abc' is not a decimal "
                      "number", err)
        self.assertEqual(rows.splitlines()[1:], ["         0   1          1          0"])
        rows, err = session(["portvrf add 1 abc", "portvrf add 0 1"], "--no-check")
        self.assertEqual(err, "")
        self.assertEqual(rows.splitlines()[1:], ["         0   1          1          0",
                                                 "         1   1          0          0"])


if __name__ == "__main__":
    unittest.main()
