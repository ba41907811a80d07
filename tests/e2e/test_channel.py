"""Who may sit at the other end of the control channel: another local user
(uid 65534) listening first at the controller's address, on a Unix socket
path or a TCP port, gets nothing from the data plane, and the data plane
says why; the same user connecting to quarx-cp as a data plane is hung up
on before any state is replayed to it."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import RMAC1, CpLab  # noqa: E402
from qxlab import HOST_BIN, Lab, sh  # noqa: E402

NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]

# Listens at argv[2] (a path, or a TCP port on 127.0.0.1), then prints how
# many bytes each connection brought before its end.
SQUATTER = r"""
import socket, sys
kind, where = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX if kind == "unix" else socket.AF_INET)
s.bind(where if kind == "unix" else ("127.0.0.1", int(where)))
s.listen(8)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(5)
    n = 0
    try:
        while True:
            b = c.recv(65536)
            if not b:
                break
            n += len(b)
    except OSError:
        pass
    print("got", n, flush=True)
    c.close()
"""

# Connects to 127.0.0.1:argv[1] as a data plane would, sends the greeting
# argv[2] and prints how many bytes came back before the end.
FAKE_DATA_PLANE = r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(sys.argv[2].encode())
n = 0
try:
    while True:
        b = s.recv(65536)
        if not b:
            break
        n += len(b)
except OSError as e:
    print("error", e, flush=True)
print("got", n, flush=True)
"""


class Squatter(Lab):
    """A squatter listens first; quarx-host connects, sees whose socket it
    is, hangs up before the greeting and keeps waiting for the real one."""

    def run_case(self, kind):
        ns = self.ns("r")
        d = tempfile.mkdtemp(prefix=f"{self.tag}-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        os.chmod(d, 0o1777)  # like /tmp: anybody may create a socket here
        where = os.path.join(d, "control.sock") if kind == "unix" else "9080"
        controller = f"unix:{where}" if kind == "unix" else "127.0.0.1:9080"
        sq = subprocess.Popen(["ip", "netns", "exec", ns, *NOBODY, sys.executable, "-c", SQUATTER, kind, where],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs.append(sq)
        self.closers.append(sq.stdout)
        self.assertEqual(sq.stdout.readline().strip(), "listening")
        host = subprocess.Popen(["ip", "netns", "exec", ns, HOST_BIN, "--no-console", "--controller", controller,
                                 "udp:127.0.0.1:9001,127.0.0.1:9002"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True, env=dict(os.environ, quarxNOCONS="1"))
        self.procs.append(host)
        self.closers.append(host.stderr)
        # The host retries every 200 ms: the squatter sees a few sessions,
        # each ending without a byte.
        lines = []
        threading.Thread(target=lambda: lines.extend(l.strip() for l in sq.stdout), daemon=True).start()
        end = time.monotonic() + 20
        while len(lines) < 3 and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(lines[:3], ["got 0"] * 3)
        host.terminate()
        host.wait(timeout=5)
        err = host.stderr.read()
        self.assertIn(f"refusing the controller at {controller}: its socket belongs to uid 65534, not 0", err)

    def test_unix_socket_path(self):
        self.run_case("unix")

    def test_tcp_port(self):
        self.run_case("tcp")


class UnixChannel(CpLab):
    """quarx-cp and quarx-host over a Unix socket in a fresh root-owned
    directory: the router works as over TCP, and the socket is root's alone."""

    def start_cp(self, extra=()):
        self.rundir = tempfile.mkdtemp(prefix=f"{self.tag}-")
        self.addCleanup(shutil.rmtree, self.rundir, ignore_errors=True)
        self.sock = os.path.join(self.rundir, "quarx", "control.sock")
        super().start_cp(["--listen", f"unix:{self.sock}", *extra])

    def start_host(self):
        e = dict(os.environ, quarxNOCMDS="1", quarxNOCONS="1")
        log = open(os.path.join(self.rundir, "host.log"), "a")
        self.closers.append(log)
        self.host = subprocess.Popen(
            ["ip", "netns", "exec", self.r, HOST_BIN, "--no-console", "--controller", f"unix:{self.sock}",
             "--platform", "e2e", "r0", "r1", "udp:127.0.0.1:9001,127.0.0.1:9002"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=e)
        self.procs.append(self.host)

    def test_router_over_unix_socket(self):
        st = os.stat(self.sock)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (0, 0o600))
        self.assertEqual(os.stat(os.path.dirname(self.sock)).st_mode & 0o777, 0o755)
        self.assertIn(" 0% packet loss", self.ping(self.h1, "198.51.100.2"))
        self.assertNotIn("is TCP", self.cp_output())

    def test_quarx_cp_confined(self):
        # After its TAPs exist: uid/gid 1, CAP_NET_ADMIN (bit 12) and nothing
        # else anywhere, no_new_privs, a filter.
        with open(f"/proc/{self.cp.pid}/status") as f:
            st = dict(l.rstrip("\n").split(":\t", 1) for l in f if ":\t" in l)
        want = {"Uid": "1\t1\t1\t1", "Gid": "1\t1\t1\t1", "Groups": "", "CapInh": "0" * 16,
                "CapPrm": "0000000000001000", "CapEff": "0000000000001000", "CapBnd": "0000000000001000",
                "CapAmb": "0" * 16, "NoNewPrivs": "1", "Seccomp": "2"}
        self.assertEqual({k: st.get(k, "").strip() for k in want}, want)
        # It still makes TAPs: one deleted under it comes back.
        sh("ip", "-n", self.c, "link", "del", "qx1")
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if "LOWER_UP" in sh("ip", "-n", self.c, "-br", "link", "show", "qx1", check=False).stdout:
                break
            time.sleep(0.1)
        self.assertRegex(self.cp_output(), "TAP qx1 (was deleted|failed); re-creating it")
        self.wait_carrier()
        link = sh("ip", "-n", self.c, "link", "show", "qx1", capture=True)
        self.assertIn(RMAC1, link)
        self.assertNotIn("cannot set", self.cp_output())


# Holds the data plane's end of the CPU wire until its standard input ends.
UDP_SQUATTER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 9001))
print("bound", flush=True)
sys.stdin.read()
"""

GREETING = "platform quarx/e2e\r\nportname 0 r0\r\nportname 1 r1\r\nportname 2 cpu\r\ncpuport 2\r\nnomore\r\n"


class FakeDataPlane(CpLab):
    """Another user connects to quarx-cp's TCP port before the real data
    plane: it is refused at once and no state reaches it. Then a data plane
    of the right user whose greeting announces port 2147483647: one error
    line and a hang-up; then one whose CPU wire end another user holds.
    The real data plane connects after them and the router works."""

    def fake(self, who, greeting):
        r = subprocess.run(["ip", "netns", "exec", self.r, *who, sys.executable, "-c", FAKE_DATA_PLANE, "9080",
                            greeting], capture_output=True, text=True, timeout=20)
        # A hang-up with the greeting unread may come as a reset.
        self.assertEqual(r.stdout.split("\n")[-2], "got 0", r.stdout + r.stderr)

    def start_host(self):
        self.fake(NOBODY, GREETING)
        self.fake(NOBODY, GREETING)
        self.fake([], GREETING.replace("portname 2 cpu", "portname 2147483647 cpu"))
        # The right user, but another holds the CPU wire's far end (the
        # data plane's UDP port): refused at the end of the greeting.
        sq = subprocess.Popen(["ip", "netns", "exec", self.r, *NOBODY, sys.executable, "-c", UDP_SQUATTER],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(sq.stdout.readline().strip(), "bound")
        self.fake([], GREETING)
        sq.stdin.close()
        sq.wait(timeout=5)
        sq.stdout.close()
        super().start_host()

    def test_refused_before_replay(self):
        self.assertIn(" 0% packet loss", self.ping(self.h1, "198.51.100.2"))
        out = self.cp_output()
        self.assertEqual(out.count("refusing a data plane: its socket belongs to uid 65534, not 0"), 2, out)
        self.assertIn("is TCP: any local user can take that port", out)
        self.assertEqual(out.count("data plane closed: bad line from the data plane"), 1, out)
        self.assertIn("('portname 2147483647 cpu'): needs a port from 0 to 127", out)
        self.assertIn("data plane refused: the CPU wire's far end belongs to uid 65534, not 0", out)


if __name__ == "__main__":
    unittest.main()
