"""Running as systemd services: the installed units pass systemd-analyze
verify, and both programs speak the readiness protocol of Type=notify
(systemd is not PID 1 here, so a socket of ours plays its part)."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CP_BIN  # noqa: E402
from qxlab import HOST_BIN, Lab  # noqa: E402
from test_install import PREFIX, installed  # noqa: E402


class Units(unittest.TestCase):
    def test_installed_units_verify(self):
        root = installed()
        unitdir = os.path.join(root + PREFIX, "lib", "systemd", "system")
        with tempfile.TemporaryDirectory() as d:
            # systemd-analyze looks for the programs on this machine: point
            # the units at the installed tree's.
            for unit in ("quarx-cp.service", "quarx-host.service"):
                with open(os.path.join(unitdir, unit)) as f:
                    text = f.read()
                self.assertIn(f"ExecStart={PREFIX}/sbin/", text)
                with open(os.path.join(d, unit), "w") as f:
                    f.write(text.replace(f"ExecStart={PREFIX}/", f"ExecStart={root}{PREFIX}/"))
            r = subprocess.run(["systemd-analyze", "verify", os.path.join(d, "quarx-cp.service"),
                                os.path.join(d, "quarx-host.service")], capture_output=True, text=True, timeout=60,
                               env=dict(os.environ, MANPATH=os.path.join(root + PREFIX, "share", "man")))
            # It reports what it ignores without failing: nothing may be said.
            self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))


class Notify(Lab):
    """quarx-cp is ready once it listens; quarx-host once it has greeted."""

    def notify_socket(self, name):
        d = tempfile.mkdtemp(prefix=f"{self.tag}-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.bind(os.path.join(d, name))
        self.closers.append(s)
        return s

    def messages(self, s, want, timeout=10):
        got = []
        s.settimeout(0.2)
        end = time.monotonic() + timeout
        while time.monotonic() < end and not any(want in m for m in got):
            try:
                got.append(s.recv(4096).decode())
            except socket.timeout:
                pass
        return got

    def test_ready_in_order(self):
        ns = self.ns("r")
        cpn, hostn = self.notify_socket("cp"), self.notify_socket("host")
        log = open(os.path.join(os.environ.get("QUARX_BUILD", "build"), f"e2e-{self.tag}-notify.log"), "w")
        self.closers.append(log)
        cp = self.popen_ns(ns, CP_BIN, "--listen", "127.0.0.1:9080", "--cpu-wire", "127.0.0.1:9002,127.0.0.1:9001",
                           env=dict(os.environ, NOTIFY_SOCKET=cpn.getsockname()))
        got = self.messages(cpn, "READY=1")
        self.assertTrue(any("READY=1" in m and "STATUS=listening on 127.0.0.1:9080" in m for m in got), got)
        # Not ready before it is in session: nobody listens there.
        host = subprocess.Popen(["ip", "netns", "exec", ns, HOST_BIN, "--no-console", "--controller",
                                 "127.0.0.1:9081", "udp:127.0.0.1:9001,127.0.0.1:9002"], stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log, env=dict(os.environ, NOTIFY_SOCKET=hostn.getsockname()))
        self.procs.append(host)
        got = self.messages(hostn, "STATUS=connecting to the controller at 127.0.0.1:9081")
        self.assertTrue(got and not any("READY=1" in m for m in got), got)
        host.terminate()
        host.wait(timeout=5)
        host = subprocess.Popen(["ip", "netns", "exec", ns, HOST_BIN, "--no-console", "--controller",
                                 "127.0.0.1:9080", "udp:127.0.0.1:9001,127.0.0.1:9002"], stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log, env=dict(os.environ, NOTIFY_SOCKET=hostn.getsockname()))
        self.procs.append(host)
        got = self.messages(hostn, "READY=1")
        self.assertTrue(any("READY=1" in m for m in got), got)
        self.assertIsNone(cp.poll())


if __name__ == "__main__":
    unittest.main()
