"""What the programs say and how: one line per event with the program's
name, ISO timestamps unless standard error is the journal's stream, levels,
the command echo only where someone watches, and the start-up mistakes that
used to pass (no privileges, no CPU wire, a VRF device that is not there)
each one error that stops the program."""
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CP_BIN  # noqa: E402
from qxlab import HOST_BIN  # noqa: E402

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z "


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wire():
    return f"udp:127.0.0.1:{free_port(socket.SOCK_DGRAM)},127.0.0.1:{free_port(socket.SOCK_DGRAM)}"


def lines(text):
    return [l for l in text.splitlines() if l.strip()]


class LineFormat(unittest.TestCase):
    def test_timestamp_unless_the_journal_has_standard_error(self):
        with tempfile.TemporaryFile() as err:
            st = os.fstat(err.fileno())
            cases = [
                ({}, rf"^{STAMP}quarx-host: error: threads '0' is not a number from 1 to 64$"),
                # Inherited from a parent whose standard error was the journal.
                ({"JOURNAL_STREAM": "1:2"}, rf"^{STAMP}quarx-host: error: threads '0'"),
                ({"JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"},
                 r"^<3>quarx-host: error: threads '0' is not a number from 1 to 64$"),
            ]
            for env, want in cases:
                err.seek(0)
                err.truncate()
                e = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}
                e.update(env)
                r = subprocess.run([HOST_BIN, "--threads", "0", "lo"], stderr=err, env=e, timeout=10)
                self.assertEqual(r.returncode, 2)
                err.seek(0)
                got = lines(err.read().decode())
                self.assertEqual(len(got), 1, got)
                self.assertRegex(got[0], want, env)

    def test_bad_log_level(self):
        for prog, args in ((HOST_BIN, [wire()]), (CP_BIN, ["--cpu-wire", "127.0.0.1:1,127.0.0.1:2"])):
            r = subprocess.run([prog, "--log-level", "verbose", *args], capture_output=True, text=True, timeout=10)
            self.assertEqual(r.returncode, 2)
            self.assertIn("log level 'verbose' is not error, warning, info or debug", r.stderr)


class LevelsAndEcho(unittest.TestCase):
    """A session of one command and "quit" under a controller of our own."""

    def session(self, args, env):
        with socket.socket() as ls:
            ls.bind(("127.0.0.1", 0))
            ls.listen(1)
            ls.settimeout(10)
            e = {k: v for k, v in os.environ.items() if k not in ("quarxNOCMDS", "quarxNOCONS")}
            e.update(env)
            p = subprocess.Popen([HOST_BIN, "--no-console", "--controller", "127.0.0.1:%d" % ls.getsockname()[1],
                                  *args, wire()], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=e)
            try:
                c, _ = ls.accept()
                with c:
                    c.settimeout(10)
                    got = b""
                    while b"nomore" not in got:
                        chunk = c.recv(4096)
                        self.assertTrue(chunk, "no greeting")
                        got += chunk
                    c.sendall(b"portvrf add 0 1\nquit\n")
                    out, err = p.communicate(timeout=10)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.communicate()
            return out, err

    def test_echo_and_info_lines(self):
        cases = [
            # args, environment, info line expected, echo expected
            ([], {}, True, False),
            (["--log-level", "debug"], {}, True, True),
            (["--log-level", "debug"], {"quarxNOCMDS": "1"}, True, False),
            (["--log-level", "warning"], {}, False, False),
        ]
        for args, env, info, echo in cases:
            out, err = self.session(args, env)
            self.assertEqual("in session with the controller" in err, info, (args, env, err))
            self.assertEqual("rx: 'portvrf'" in out, echo, (args, env, out))


class StartUpMistakes(unittest.TestCase):
    def test_without_privileges_one_error(self):
        drop = ["setpriv", "--bounding-set=-all", "--inh-caps=-all"]
        cases = [
            ([HOST_BIN, "--no-console", wire()], "quarx-host: error: needs root: CAP_SETUID, CAP_SETGID"),
            ([CP_BIN, "--listen", "127.0.0.1:%d" % free_port(),
              "--cpu-wire", "127.0.0.1:%d,127.0.0.1:%d" % (free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM))],
             "quarx-cp: error: needs root: CAP_NET_ADMIN missing"),
        ]
        for cmd, text in cases:
            r = subprocess.run(drop + cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertEqual(len(lines(r.stderr)), 1, r.stderr)
            self.assertIn(text, r.stderr)

    def test_vrf_device_that_does_not_exist(self):
        with tempfile.NamedTemporaryFile("w", suffix=".conf") as f:
            f.write("port 0\n\nvrfdev qxnosuchvrf0 vrf 2\n")
            f.flush()
            r = subprocess.run([CP_BIN, "--config", f.name, "--listen", "127.0.0.1:%d" % free_port(), "--cpu-wire",
                                "127.0.0.1:%d,127.0.0.1:%d" % (free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM))],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertEqual(len(lines(r.stderr)), 1, r.stderr)
            self.assertRegex(r.stderr, re.escape(f"{f.name}:3: VRF device 'qxnosuchvrf0' does not exist"))


if __name__ == "__main__":
    unittest.main()
