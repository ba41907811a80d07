"""`cmake --install` into a scratch DESTDIR tree: what lands where, that the
installed programs find the installed library, that a host program builds
against it through pkg-config, and that the installed quarx-cp and
quarx-host route between two namespaces."""
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cplab import RMAC0, RMAC1, CpLab  # noqa: E402
from qxlab import BUILD, ROOT  # noqa: E402

PREFIX = "/usr"
_tree = {}


def installed():
    """Installs the build once per run; returns the DESTDIR root."""
    if "root" not in _tree:
        root = tempfile.mkdtemp(prefix="qxinstall-")
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX], capture_output=True, text=True,
                           env=dict(os.environ, DESTDIR=root), timeout=120)
        if r.returncode != 0:
            shutil.rmtree(root, ignore_errors=True)
            raise RuntimeError(f"cmake --install failed:\n{r.stdout}\n{r.stderr}")
        _tree["root"] = root
        # Other modules use the tree too (test_service): removed at exit.
        atexit.register(shutil.rmtree, root, ignore_errors=True)
        _tree["files"] = [l.split("Installing: ", 1)[1].strip() for l in r.stdout.splitlines() if "Installing: " in l]
    return _tree["root"]


def find(root, name):
    for d, _, files in os.walk(root):
        if name in files:
            return os.path.join(d, name)
    return None


class InstalledTree(unittest.TestCase):
    def setUp(self):
        self.root = installed()
        self.usr = self.root + PREFIX

    def test_layout(self):
        lib = find(self.usr, "libquarx.so.0")
        self.assertIsNotNone(lib, _tree["files"])
        libdir = os.path.dirname(lib)
        # The soname link and the development link both lead to the library.
        self.assertTrue(os.path.islink(lib))
        self.assertEqual(os.path.realpath(os.path.join(libdir, "libquarx.so")), os.path.realpath(lib))
        for rel in ("include/quarx.h", "sbin/quarx-host", "sbin/quarx-cp", "bin/quarx-ctl",
                    "share/man/man8/quarx-host.8", "share/man/man8/quarx-cp.8", "share/man/man1/quarx-ctl.1",
                    "share/man/man7/quarx-commands.7", "lib/systemd/system/quarx-cp.service",
                    "lib/systemd/system/quarx-host.service", "share/doc/quarx/quarx.conf.example"):
            self.assertTrue(os.path.isfile(os.path.join(self.usr, rel)), rel)
        self.assertTrue(os.path.isfile(os.path.join(libdir, "pkgconfig", "quarx.pc")))
        if os.path.exists(os.path.join(BUILD, "host", "dpdk", "quarx-dpdk")):
            for rel in ("sbin/quarx-dpdk", "share/man/man8/quarx-dpdk.8"):
                self.assertTrue(os.path.isfile(os.path.join(self.usr, rel)), rel)

    def test_installed_programs_find_the_installed_library(self):
        lib = os.path.realpath(find(self.usr, "libquarx.so.0"))
        hosts = ["quarx-host"] + (["quarx-dpdk"] if os.path.exists(os.path.join(self.usr, "sbin", "quarx-dpdk")) else [])
        for prog in hosts:
            path = os.path.join(self.usr, "sbin", prog)
            env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
            r = subprocess.run(["ldd", path], capture_output=True, text=True, env=env)
            m = re.search(r"libquarx\.so\.0 => (\S+)", r.stdout)
            self.assertTrue(m and os.path.realpath(m.group(1)) == lib, f"{prog}:\n{r.stdout}")
            v = subprocess.run([path] + (["--", "--version"] if prog == "quarx-dpdk" else ["--version"]),
                               capture_output=True, text=True, env=env, timeout=10)
            self.assertEqual(v.returncode, 0, v.stderr)
            self.assertRegex(v.stdout, rf"^{prog} \d")

    def test_pkg_config_builds_a_host_program(self):
        pcdir = os.path.dirname(find(self.usr, "quarx.pc"))
        env = dict(os.environ, PKG_CONFIG_PATH=pcdir)
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "quarx"], capture_output=True, text=True,
                               env=env, check=True).stdout.split()
        libdir = subprocess.run(["pkg-config", "--variable=libdir", "quarx"], capture_output=True, text=True,
                                env=env, check=True).stdout.strip()
        # Every path pkg-config hands out lies inside the installed tree.
        for f in flags:
            if f.startswith(("-I", "-L")):
                self.assertTrue(os.path.realpath(f[2:]).startswith(self.root), f)
        with tempfile.TemporaryDirectory() as d:
            exe = os.path.join(d, "c_host")
            # The tests' C host: it must build from the installed header and
            # library alone, without the source tree's include directory.
            shutil.copy(os.path.join(ROOT, "tests", "c_host.c"), d)
            r = subprocess.run(["cc", "-o", exe, os.path.join(d, "c_host.c"), *flags, f"-Wl,-rpath,{libdir}"],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = subprocess.run([exe], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class InstalledRouter(CpLab):
    """The installed quarx-cp and quarx-host as the router between h1 and
    h2, both configured by one quarx.conf and nothing else."""

    @classmethod
    def setUpClass(cls):
        usr = installed() + PREFIX
        cls.cp_bin = os.path.join(usr, "sbin", "quarx-cp")
        cls.host_bin = os.path.join(usr, "sbin", "quarx-host")

    def conf(self):
        path = os.path.join(installed(), f"{self.tag}-quarx.conf")
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write(f"""# the router of this test
controller 127.0.0.1:9080
cpu-wire 127.0.0.1:9001 127.0.0.1:9002   # quarx-host's end, quarx-cp's end
netns {self.c}
port 0 dev=r0 mac={RMAC0}
port 1 dev=if:r1 mac={RMAC1} mtu=1500 vrf=1
platform e2e
log-level info
""")
        return path

    def cp_args(self):
        return ["--config", self.conf()]

    def host_args(self):
        return ["--config", self.conf()]

    def test_pings_through_the_installed_programs(self):
        for dst in ("198.51.100.2", "2001:db8:2::2"):
            r = self.ping(self.h1, dst)
            self.assertIn(" 0% packet loss", r, f"{dst}:\n{r}\n{self.cp_output()}")
        self.wait_synced(lambda l: True)
        # Forwarded by the data plane, not by the kernel behind the TAPs.
        r = self.ping(self.h1, "198.51.100.2")
        self.assertEqual(set(re.findall(r"ttl=(\d+)", r)), {"63"}, r)


if __name__ == "__main__":
    unittest.main()
