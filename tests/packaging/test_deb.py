"""The Debian package end to end: cpack builds it, dpkg installs it on this
machine, the installed binary serves real HTTP as the service user, and a
purge leaves the machine as it was found.

Needs root (CI runs as root); it is skipped otherwise, and also when a vantel
package is already installed here, which it must not disturb."""

import fcntl
import glob
import gzip
import json
import os
import pwd
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

import vantelproc
from expo import parse, series
from fixture import FixtureServer, Route, fixture
from vantelproc import Vantel, free_port

BUILD = os.environ.get("VANTEL_BUILD_DIR", "")
CONFFILE = "/etc/mirel-exporter/vantel.yaml"
LOGDIR = "/var/log/vantel"
UNIT = "/usr/lib/systemd/system/vantel.service"
INSTALLED = [
    "/usr/bin/vantel",
    "/usr/share/man/man1/vantel.1.gz",
    "/usr/share/bash-completion/completions/vantel",
    "/usr/share/zsh/vendor-completions/_vantel",
    "/usr/lib/sysusers.d/vantel.conf",
    "/usr/lib/systemd/system/vantel.service",
    CONFFILE,
]
# Serialises runs of this test across build trees and ctest processes: they
# all install the same package into the same machine.
LOCK = "/run/lock/vantel-packaging-deb.lock"


def run(*cmd, check=True, **kw):
    r = subprocess.run(list(cmd), capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return r


def package_state():
    r = run("dpkg-query", "-W", "-f=${Status}", "vantel", check=False)
    return r.stdout.strip() if r.returncode == 0 else ""


class DebPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.skip = None
        if os.geteuid() != 0:
            cls.skip = "needs root to install the package with dpkg (CI runs as root)"
        elif shutil.which("dpkg") is None or shutil.which("cpack") is None:
            cls.skip = "dpkg or cpack is not installed"
        elif not BUILD:
            cls.skip = "VANTEL_BUILD_DIR is not set (run through ctest)"

    def setUp(self):
        if self.skip:
            self.skipTest(self.skip)
        os.makedirs(os.path.dirname(LOCK), exist_ok=True)
        self.lock = open(LOCK, "w")
        self.addCleanup(self.lock.close)
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        if package_state() not in ("", "unknown ok not-installed"):
            self.skipTest("a vantel package is already on this machine "
                          f"({package_state()}); not touching it")
        self.dir = tempfile.TemporaryDirectory(prefix="vantel-deb-")
        self.addCleanup(self.dir.cleanup)
        # An operator's configuration from an earlier `cmake --install` is put
        # back afterwards; the purge would otherwise take it.
        self.saved = None
        if os.path.exists(CONFFILE):
            with open(CONFFILE, "rb") as f:
                self.saved = f.read()
            os.remove(CONFFILE)
        self.addCleanup(self.restore)

    def restore(self):
        if package_state() not in ("", "unknown ok not-installed"):
            run("dpkg", "--purge", "vantel", check=False)
        if self.saved is not None:
            os.makedirs(os.path.dirname(CONFFILE), exist_ok=True)
            with open(CONFFILE, "wb") as f:
                f.write(self.saved)

    def build_package(self):
        out = os.path.join(self.dir.name, "out")
        run("cpack", "-G", "DEB", "-B", out,
            "--config", os.path.join(BUILD, "CPackConfig.cmake"), cwd=BUILD)
        debs = glob.glob(os.path.join(out, "vantel_*.deb"))
        self.assertEqual(len(debs), 1, os.listdir(out))
        return debs[0]

    def test_package_installs_serves_and_purges(self):
        deb = self.build_package()
        self.check_control(deb)

        run("dpkg", "-i", deb)
        self.assertEqual(package_state(), "install ok installed")
        self.check_installed_files()
        self.check_user_and_log_directory()
        self.check_installed_unit()
        self.check_installed_binary_serves_as_service_user()
        self.check_reinstall_keeps_edited_conffile(deb)

        # A log left by the service is purged with the package.
        user = pwd.getpwnam("vantel")
        log = os.path.join(LOGDIR, "vantel.log")
        with open(log, "w") as f:
            f.write("x\n")
        os.chown(log, user.pw_uid, user.pw_gid)

        run("dpkg", "--purge", "vantel")
        self.assertEqual(package_state() in ("", "unknown ok not-installed"), True)
        for path in INSTALLED + [LOGDIR]:
            self.assertFalse(os.path.exists(path), path)
        self.assertRaises(KeyError, pwd.getpwnam, "vantel")
        r = run("getent", "group", "vantel", check=False)
        self.assertNotEqual(r.returncode, 0, r.stdout)

    def check_control(self, deb):
        info = run("dpkg-deb", "--field", deb).stdout
        fields = dict(re.findall(r"(?m)^([A-Za-z-]+): (.*)$", info))
        self.assertEqual(fields["Package"], "vantel")
        self.assertEqual(fields["Version"], "1.0.0")
        self.assertEqual(fields["Section"], "net")
        self.assertTrue(fields["Maintainer"])
        self.assertTrue(fields["Description"])
        # Computed by dpkg-shlibdeps from the binary's libraries.
        depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
        for lib in ("libc6", "libcurl4", "libstdc++6"):
            self.assertIn(lib, depends)
        control = os.path.join(self.dir.name, "control")
        run("dpkg-deb", "--control", deb, control)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(), [CONFFILE])
        for script in ("postinst", "prerm", "postrm"):
            mode = os.stat(os.path.join(control, script)).st_mode
            self.assertTrue(mode & stat.S_IXUSR, script)
            run("sh", "-n", os.path.join(control, script))

    def check_installed_files(self):
        listed = set(run("dpkg", "-L", "vantel").stdout.split())
        for path in INSTALLED:
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(path))
                self.assertIn(path, listed)
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", "vantel").stdout
        self.assertIn(CONFFILE, conffiles)
        with open(CONFFILE) as f:
            self.assertRegex(f.read(), r"(?m)^  log_path: /var/log/vantel/vantel\.log$")
        with gzip.open("/usr/share/man/man1/vantel.1.gz", "rt") as f:
            self.assertRegex(f.read(), r'^\.TH "?vantel"? "?1"?')
        if shutil.which("man"):
            r = run("man", "-l", "/usr/share/man/man1/vantel.1.gz",
                    env=dict(os.environ, MANWIDTH="100"))
            self.assertIn("--config", re.sub(r".\x08", "", r.stdout))
        r = run("/usr/bin/vantel", "--help-long")
        self.assertIn("usage: vantel [<flags>]", r.stdout)

    def check_user_and_log_directory(self):
        user = pwd.getpwnam("vantel")
        self.assertLess(user.pw_uid, 1000)
        self.assertEqual(user.pw_shell, "/usr/sbin/nologin")
        st = os.stat(LOGDIR)
        self.assertEqual((st.st_uid, st.st_gid), (user.pw_uid, user.pw_gid))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o750)

    def check_installed_unit(self):
        with open(UNIT) as f:
            unit = f.read()
        self.assertRegex(unit, r"(?m)^ExecStart=/usr/bin/vantel --config /etc/mirel-exporter/vantel\.yaml$")
        self.assertRegex(unit, r"(?m)^ExecReload=/bin/kill -HUP \$MAINPID$")
        if shutil.which("systemd-analyze"):
            man = "--man=yes" if shutil.which("man") else "--man=no"
            r = run("systemd-analyze", "verify", man, UNIT, check=False, cwd=self.dir.name)
            self.assertEqual([l for l in (r.stdout + r.stderr).splitlines() if "vantel" in l], [])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def check_installed_binary_serves_as_service_user(self):
        runas = shutil.which("setpriv")
        if runas is None:
            self.skipTest("setpriv (util-linux) is missing")
        user = pwd.getpwnam("vantel")
        routes = {
            "/api/v2/components.json": Route(
                200, fixture("atlassian", "components_with_status.json"),
                {"Content-Type": "application/json"}),
        }
        with FixtureServer(routes) as page:
            target = page.url + "/"
            port = free_port()
            # The shipped configuration with only the port, the log path and
            # the page changed.
            with open(CONFFILE) as f:
                text = f.read()
            v = Vantel(config_text="", port=port, args=[])
            self.addCleanup(v.close)
            text = re.sub(r"(?m)^port: .*$", f"port: {port}", text)
            text = re.sub(r"(?m)^  log_path: .*$", f"  log_path: {v.log_path}", text)
            text = re.sub(r"(?m)^# scrape_uri: .*$", f"scrape_uri: {target}", text)
            with open(v.config_path, "w") as f:
                f.write(text)
            for path in (v.cwd, v.config_path):
                os.chown(path, user.pw_uid, user.pw_gid)
            v.args = ["--reuid=vantel", "--regid=vantel", "--clear-groups",
                      "/usr/bin/vantel", "--config", v.config_path]
            saved_bin, vantelproc.BIN = vantelproc.BIN, runas
            try:
                v.start()
            finally:
                vantelproc.BIN = saved_bin
            v.wait_listening()

            with open(f"/proc/{v.proc.pid}/status") as f:
                uids = re.search(r"(?m)^Uid:\s+(\d+)", f.read()).group(1)
            self.assertEqual(int(uids), user.pw_uid)
            self.assertEqual(os.readlink(f"/proc/{v.proc.pid}/exe"), "/usr/bin/vantel")

            status, headers, body = v.request("GET", "/metrics")
            self.assertEqual(status, 200, body)
            self.assertTrue(headers["content-type"].startswith("text/plain; version=0.0.4"))
            _, samples = parse(body.decode())
            components = series(samples, "statuspage_component")
            self.assertTrue(components, body)
            self.assertEqual({c["status_page_url"] for c in components}, {target})
            self.assertEqual({c["service"] for c in components}, {"Acme Cloud"})

            status, _, body = v.request("GET", "/healthz")
            self.assertEqual(status, 200, body)
            self.assertIsInstance(json.loads(body), dict)

            v.signal()
            code, _, err = v.finish()
            self.assertEqual(code, 0, err)
            st = os.stat(v.log_path)
            self.assertEqual(st.st_uid, user.pw_uid)
            self.assertIn("Loaded config file from", v.log() + err.decode())

    def check_reinstall_keeps_edited_conffile(self, deb):
        with open(CONFFILE, "a") as f:
            f.write("# edited by the operator\n")
        with open(CONFFILE) as f:
            edited = f.read()
        run("dpkg", "-i", deb)
        with open(CONFFILE) as f:
            self.assertEqual(f.read(), edited)


if __name__ == "__main__":
    unittest.main()
