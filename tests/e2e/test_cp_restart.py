"""Restarting quarx-cp or quarx-host keeps the kernel's state: the TAPs stay
with their addresses and routes (unless --remove-taps), the next quarx-cp
adopts them and replays them to the new data plane, and a data plane that
comes back at once is no link flap (its neighbours stay)."""
import fcntl
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import CpLab  # noqa: E402
from qxlab import sh  # noqa: E402


class Restart(CpLab):
    def setUp(self):
        super().setUp()
        self.route_behind_h2()

    def route_behind_h2(self):
        sh("ip", "-n", self.h2, "addr", "add", "203.0.113.2/32", "dev", "lo")
        sh("ip", "-n", self.c, "route", "add", "203.0.113.0/24", "via", "198.51.100.2")

    def forwarded(self, dst="203.0.113.2"):
        """Pings through until quarx alone forwards (the hop count tells)."""
        end = time.monotonic() + 20
        while time.monotonic() < end:
            r = self.ping(self.h1, dst, count=2)
            if set(re.findall(r"ttl=(\d+)", r)) == {"63"} and " 0% packet loss" in r:
                return
            time.sleep(0.2)
        self.fail(f"{dst} not forwarded by quarx:\n{r}\n{self.cp_output()[-2000:]}")

    def wait_exit(self, p, what):
        try:
            p.wait(timeout=10)
        except Exception:
            self.fail(f"{what} did not exit")

    def kernel_state(self):
        return (sh("ip", "-n", self.c, "-4", "addr", "show", "dev", "qx1", capture=True).count("inet "),
                "203.0.113.0/24" in sh("ip", "-n", self.c, "route", "show", capture=True))

    def test_quarx_cp_restart_keeps_taps_and_replays_them(self):
        self.forwarded()
        before = self.kernel_state()
        self.cp.terminate()
        self.wait_exit(self.cp, "quarx-cp")
        # The data plane's session ends with its controller.
        self.wait_exit(self.host, "quarx-host")
        self.assertEqual(self.kernel_state(), before)
        self.assertEqual(before, (1, True))
        self.start_cp()
        self.start_host()
        self.wait_carrier()
        self.forwarded()

    def test_quarx_host_restart_is_no_link_flap(self):
        self.forwarded()
        neigh = sh("ip", "-n", self.c, "neigh", "show", "198.51.100.2", "dev", "qx1", capture=True)
        self.assertIn("lladdr", neigh)
        n = self.cp_output().count("in sync:")
        self.host.terminate()
        self.wait_exit(self.host, "quarx-host")
        self.start_host()
        end = time.monotonic() + 20
        while self.cp_output().count("in sync:") <= n and time.monotonic() < end:
            time.sleep(0.1)
        # Nothing has been sent since: a carrier lost in between would have
        # flushed the entry.
        self.assertIn("lladdr", sh("ip", "-n", self.c, "neigh", "show", "198.51.100.2", "dev", "qx1", capture=True))
        self.forwarded()


class FdStoreLab(CpLab):
    """A socket of ours plays systemd's notification socket and file
    descriptor store: it keeps the files quarx-cp hands over (self.store)
    and passes those in self.passing to the next quarx-cp it starts."""

    def setUp(self):
        self.store = {}
        self.passing = {}
        d = tempfile.mkdtemp(prefix="qxfdstore-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(os.path.join(d, "notify"))
        self.addCleanup(self.notify.close)
        super().setUp()
        Restart.route_behind_h2(self)

    def cp_popen(self):
        path, fds = self.notify.getsockname(), list(self.passing.items())

        def child():
            os.putenv("NOTIFY_SOCKET", path)
            if fds:
                high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 100) for _, fd in fds]
                for i, fd in enumerate(high):
                    os.dup2(fd, 3 + i)
                os.putenv("LISTEN_PID", str(os.getpid()))  # ip netns exec keeps the process
                os.putenv("LISTEN_FDS", str(len(fds)))
                os.putenv("LISTEN_FDNAMES", ":".join(name for name, _ in fds))
        return {"preexec_fn": child, "pass_fds": tuple(range(3, 3 + len(fds)))}

    def collect(self):
        self.notify.setblocking(False)
        while True:
            try:
                msg, fds, _, _ = socket.recv_fds(self.notify, 4096, 8)
            except BlockingIOError:
                return
            fields = dict(l.split("=", 1) for l in msg.decode().splitlines() if "=" in l)
            if fields.get("FDSTORE") == "1" and fds:
                old = self.store.pop(fields.get("FDNAME"), None)
                if old is not None:
                    os.close(old)
                self.store[fields.get("FDNAME")] = fds[0]
            else:
                for fd in fds:
                    os.close(fd)

    def tearDown(self):
        super().tearDown()
        self.forget()

    def forget(self):
        for fd in self.store.values():
            os.close(fd)
        self.store = {}


class SystemdKeepsTheTaps(FdStoreLab):
    """Under systemd the TAPs' files wait in its store while quarx-cp
    restarts: no TAP is ever left without a file, so none loses its carrier
    or its neighbours."""

    def test_restart_keeps_carrier_and_neighbours(self):
        Restart.forwarded(self)
        self.collect()
        self.assertEqual(sorted(self.store), ["qx0", "qx1"])
        self.cp.terminate()
        self.cp.wait(timeout=10)
        self.host.wait(timeout=10)
        self.collect()
        link = sh("ip", "-n", self.c, "-br", "link", "show", "qx1", capture=True)
        self.assertIn("LOWER_UP", link)
        self.assertNotIn("NO-CARRIER", link)
        self.assertIn("lladdr", sh("ip", "-n", self.c, "neigh", "show", "198.51.100.2", "dev", "qx1", capture=True))
        self.passing = dict(self.store)
        self.start_cp()
        self.start_host()
        Restart.forwarded(self)


class RemoveTaps(CpLab):
    cp_extra = ("--remove-taps",)

    def test_taps_go_with_quarx_cp(self):
        self.cp.terminate()
        self.cp.wait(timeout=10)
        end = time.monotonic() + 10
        while time.monotonic() < end and "qx0" in sh("ip", "-n", self.c, "link", "show", capture=True):
            time.sleep(0.1)
        self.assertNotIn("qx0", sh("ip", "-n", self.c, "link", "show", capture=True))


if __name__ == "__main__":
    unittest.main()
