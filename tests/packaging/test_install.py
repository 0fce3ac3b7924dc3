"""`cmake --install` into a staging root: what lands where, the unit's
binary path following the prefix, the unit passing systemd-analyze, and an
existing configuration file never being replaced."""

import gzip
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("VANTEL_BUILD_DIR", "")
SOURCE = os.environ.get("VANTEL_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CONFIG = "etc/mirel-exporter/vantel.yaml"
OPTIONS = ["--help", "--scrape_uri", "--insecure", "--config",
           "--rate_limit_interval", "--rate_limit_size", "--use_ratelimit",
           "--probe.timeout-offset", "--probe.max-targets", "--probe.series-ttl",
           "--probe.isolated", "--probe.idle-connection-timeout", "--probe.tls-ca-file",
           "--web.max-requests",
           "--web.max-connections",
           "--web.read-header-timeout", "--collect.incidents",
           "--statusio.api-url"]


def install(destdir, prefix):
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                       env=dict(os.environ, DESTDIR=destdir),
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError(f"cmake --install failed:\n{r.stdout}{r.stderr}")
    return r.stdout


def staged(destdir, prefix, *parts):
    return os.path.join(destdir, prefix.lstrip("/"), *parts)


class Install(unittest.TestCase):
    def setUp(self):
        if not BUILD:
            self.skipTest("VANTEL_BUILD_DIR is not set (run through ctest)")
        self.dir = tempfile.TemporaryDirectory(prefix="vantel-install-")
        self.root = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def test_files_land_under_the_prefix_and_the_unit_runs_that_binary(self):
        for prefix in ("/usr", "/usr/local", "/opt/vantel"):
            with self.subTest(prefix=prefix):
                root = os.path.join(self.root, prefix.strip("/").replace("/", "_"))
                install(root, prefix)
                binary = staged(root, prefix, "bin", "vantel")
                self.assertTrue(os.access(binary, os.X_OK), binary)
                for path in ("share/man/man1/vantel.1.gz",
                             "share/bash-completion/completions/vantel",
                             "share/zsh/vendor-completions/_vantel",
                             "lib/sysusers.d/vantel.conf"):
                    self.assertTrue(os.path.isfile(staged(root, prefix, path)), path)
                with open(staged(root, prefix, "lib/systemd/system/vantel.service")) as f:
                    unit = f.read()
                exec_start = re.findall(r"^ExecStart=(.*)$", unit, re.M)
                self.assertEqual(exec_start,
                                 [f"{prefix}/bin/vantel --config /etc/mirel-exporter/vantel.yaml"])
                # The configuration path does not follow the prefix: it is
                # the program's built-in default.
                self.assertTrue(os.path.isfile(os.path.join(root, CONFIG)))

    def test_example_configuration_logs_to_the_service_log_directory(self):
        install(self.root, "/usr")
        with open(os.path.join(self.root, CONFIG)) as f:
            text = f.read()
        with open(os.path.join(SOURCE, "packaging", "vantel.yaml")) as f:
            self.assertEqual(text, f.read())
        self.assertRegex(text, r"(?m)^  log_path: /var/log/vantel/vantel\.log$")
        self.assertRegex(text, r"(?m)^address: 127\.0\.0\.1$")
        mode = stat.S_IMODE(os.stat(os.path.join(self.root, CONFIG)).st_mode)
        self.assertEqual(mode, 0o644)

    def test_an_existing_configuration_is_never_replaced(self):
        install(self.root, "/usr")
        conf = os.path.join(self.root, CONFIG)
        mine = "port: 9999\nlog:\n  log_path: /srv/vantel.log\n"
        with open(conf, "w") as f:
            f.write(mine)
        out = install(self.root, "/usr")
        with open(conf) as f:
            self.assertEqual(f.read(), mine)
        self.assertIn("Keeping existing", out)

    def test_man_page_is_valid_roff_listing_every_option(self):
        install(self.root, "/usr")
        with gzip.open(staged(self.root, "/usr", "share/man/man1/vantel.1.gz"), "rt") as f:
            roff = f.read()
        self.assertRegex(roff, r'^\.TH "?vantel"? "?1"?')
        self.assertIn('.SH "OPTIONS"', roff)
        man = shutil.which("man")
        if man is None:
            text = roff.replace("\\-", "-")
        else:
            r = subprocess.run([man, "-l", staged(self.root, "/usr", "share/man/man1/vantel.1.gz")],
                               env=dict(os.environ, MANWIDTH="100", MAN_KEEP_FORMATTING="0"),
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr.strip(), "")
            text = re.sub(r".\x08", "", r.stdout)
            self.assertIn("SYNOPSIS", text)
        for option in OPTIONS:
            self.assertIn(option, text)

    def test_bash_completion_offers_the_options(self):
        install(self.root, "/usr")
        script = staged(self.root, "/usr", "share/bash-completion/completions/vantel")
        bindir = staged(self.root, "/usr", "bin")
        cases = [("--con", ["--config"]),
                 ("--rate", ["--rate_limit_interval", "--rate_limit_size"]),
                 ("--", OPTIONS)]
        for word, want in cases:
            with self.subTest(word=word):
                r = subprocess.run(
                    ["bash", "--norc", "--noprofile", "-c",
                     f'source "$1"; COMP_WORDS=(vantel {word}); COMP_CWORD=1; '
                     '_vantel_bash_autocomplete; printf "%s\\n" "${COMPREPLY[@]}"',
                     "bash", script],
                    env=dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"]),
                    capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.split(), want)

    def test_zsh_completion_is_registered_for_vantel(self):
        install(self.root, "/usr")
        with open(staged(self.root, "/usr", "share/zsh/vendor-completions/_vantel")) as f:
            text = f.read()
        self.assertTrue(text.startswith("#compdef vantel\n"), text[:40])
        self.assertIn("--completion-bash", text)


class Unit(unittest.TestCase):
    """systemd-analyze works offline; it checks the unit against the running
    machine's unit tree, so the staged unit is verified with ExecStart
    pointing at the staged binary."""

    @classmethod
    def setUpClass(cls):
        cls.tool = shutil.which("systemd-analyze")
        if cls.tool is None or not BUILD:
            return
        cls.dir = tempfile.TemporaryDirectory(prefix="vantel-unit-")
        cls.root = os.path.join(cls.dir.name, "root")
        install(cls.root, "/usr")
        with open(staged(cls.root, "/usr", "lib/systemd/system/vantel.service")) as f:
            unit = f.read()
        binary = staged(cls.root, "/usr", "bin", "vantel")
        cls.unit = os.path.join(cls.dir.name, "vantel.service")
        with open(cls.unit, "w") as f:
            f.write(unit.replace("ExecStart=/usr/bin/vantel ", f"ExecStart={binary} ", 1))
        cls.manpath = staged(cls.root, "/usr", "share/man")

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "dir"):
            cls.dir.cleanup()

    def setUp(self):
        if self.tool is None:
            self.skipTest("systemd-analyze is not installed (Debian package systemd)")
        if not BUILD:
            self.skipTest("VANTEL_BUILD_DIR is not set (run through ctest)")

    def analyze(self, *args):
        return subprocess.run([self.tool, *args], cwd=self.dir.name,
                              env=dict(os.environ, MANPATH=self.manpath),
                              capture_output=True, text=True)

    def test_unit_verifies_without_any_warning(self):
        man = "--man=yes" if shutil.which("man") else "--man=no"
        r = self.analyze("verify", man, self.unit)
        about_unit = [line for line in (r.stdout + r.stderr).splitlines()
                      if "vantel" in line]
        self.assertEqual(about_unit, [])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_verify_reports_a_broken_unit(self):
        # The check above can fail: a misspelt key is reported.
        with open(self.unit) as f:
            text = f.read()
        broken = os.path.join(self.dir.name, "vantel-broken.service")
        with open(broken, "w") as f:
            f.write(text.replace("NoNewPrivileges=", "NoNewPrivilege="))
        r = self.analyze("verify", "--man=no", broken)
        self.assertIn("NoNewPrivilege", r.stdout + r.stderr)

    def test_unit_is_hardened(self):
        with open(self.unit) as f:
            unit = f.read()
        for line in ("User=vantel", "NoNewPrivileges=yes", "ProtectSystem=strict",
                     "ProtectHome=yes", "PrivateTmp=yes", "LogsDirectory=vantel",
                     "Restart=on-failure", "CapabilityBoundingSet="):
            self.assertRegex(unit, rf"(?m)^{re.escape(line)}$")
        self.assertNotRegex(unit, r"(?m)^DynamicUser=")
        # systemd's own exposure score, 0 (locked down) to 10 (exposed); the
        # threshold is given in tenths.
        r = self.analyze("security", "--offline=yes", "--threshold=20", self.unit)
        score = re.search(r"Overall exposure level for \S+: ([0-9.]+)", r.stdout)
        self.assertIsNotNone(score, r.stdout + r.stderr)
        self.assertEqual(r.returncode, 0, f"exposure {score.group(1)} above 2:\n{r.stdout}")


if __name__ == "__main__":
    unittest.main()
