"""Starts the real vantel binary on a free loopback port and talks to it."""

import http.client
import os
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("VANTEL_BIN", "")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Vantel:
    """One vantel process in its own temporary working directory."""

    def __init__(self, config_text=None, args=None, port=None, write_config=True):
        self.dir = tempfile.TemporaryDirectory(prefix="vantel-e2e-")
        self.cwd = self.dir.name
        self.port = port if port is not None else free_port()
        self.log_path = os.path.join(self.cwd, "vantel.log")
        self.config_path = os.path.join(self.cwd, "vantel.yaml")
        if config_text is None:
            config_text = (
                f"port: {self.port}\n"
                f"log:\n  log_path: {self.log_path}\n  level: debug\n"
            )
        if write_config:
            with open(self.config_path, "w", encoding="utf-8") as f:
                f.write(config_text)
        self.args = ["--config", self.config_path] if args is None else args
        self.proc = None
        self.preexec = None  # run in the child before exec, e.g. to set limits
        self.stdout = b""
        self.stderr = b""

    def start(self):
        # Files, not pipes: a pipe nobody reads fills at 64 KiB and then blocks
        # the process on its next write to the stream, which a long test of
        # failing pages (each attempt reported on standard error) would reach.
        self._out = open(os.path.join(self.cwd, "stdout"), "w+b")
        self._err = open(os.path.join(self.cwd, "stderr"), "w+b")
        self.proc = subprocess.Popen(
            [BIN] + self.args,
            cwd=self.cwd,
            stdout=self._out,
            stderr=self._err,
            preexec_fn=self.preexec,
        )
        return self

    def _streams(self):
        self._out.seek(0)
        self._err.seek(0)
        return self._out.read(), self._err.read()

    def wait_listening(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(
                    f"vantel exited with {self.proc.returncode}: {self.finish()[2]!r}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("vantel did not start listening")

    def request(self, method, path, headers=None, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, headers=headers or {})
            resp = conn.getresponse()
            body = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body
        finally:
            conn.close()

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def finish(self, timeout=15):
        """Waits for the process and returns (status, stdout, stderr)."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("vantel did not end in time")
        out, err = self._streams()
        self.stdout, self.stderr = out, err
        return self.proc.returncode, out, err

    def status_field(self, name):
        """A number from /proc/PID/status, such as VmRSS (in KiB) or Threads."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
        raise KeyError(name)

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self._out.close()
            self._err.close()
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Running:
    """A started vantel with extra options (and extra configuration lines),
    stopped with SIGTERM at the end of a block that did not fail: it must
    exit 0 with nothing a sanitizer reported on the way."""

    SANITIZER_WORDS = ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error")

    def __init__(self, *options, config_extra=""):
        self.v = Vantel()
        with open(self.v.config_path, "a", encoding="utf-8") as f:
            f.write(config_extra)
        self.v.args += list(options)

    def __enter__(self):
        self.v.start().wait_listening()
        return self

    def __exit__(self, exc_type, *exc):
        try:
            if exc_type is None:
                self.v.signal(signal.SIGTERM)
                code, _, err = self.v.finish(timeout=30)
                text = err.decode("utf-8", "replace")
                for word in self.SANITIZER_WORDS:
                    assert word not in text, text[-4000:]
                assert code == 0, (code, text[-2000:])
        finally:
            self.v.close()

    def probe(self, target, headers=None, timeout=30):
        """(status, headers, text) of /probe?target=..."""
        from urllib.parse import quote
        status, hdrs, body = self.v.request("GET", "/probe?target=" + quote(target, safe=""),
                                            headers=headers, timeout=timeout)
        return status, hdrs, body.decode()


def wait_for(predicate, timeout=5.0, interval=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()
