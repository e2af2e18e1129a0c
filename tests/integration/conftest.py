"""Fixtures for integration tests: real executables, real clients, loopback only."""
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QV_BUILD", ROOT / "build"))


def build_path(*parts):
    p = BUILD.joinpath(*parts)
    if not p.exists():
        pytest.fail(f"{p} is not built")
    return p


def make_key(directory, kind, bits=None):
    """A PEM host key made by ssh-keygen (an independent implementation)."""
    path = pathlib.Path(directory) / f"{kind}{bits or ''}.pem"
    if not path.exists():
        cmd = ["ssh-keygen", "-q", "-t", kind, "-m", "PEM", "-N", "", "-f", str(path)]
        if bits:
            cmd[4:4] = ["-b", str(bits)]
        subprocess.run(cmd, check=True, timeout=60)
    return path


@pytest.fixture(scope="session")
def keydir(tmp_path_factory):
    return tmp_path_factory.mktemp("hostkeys")


class TestServer:
    """The bare server object runner, for transport tests."""

    def __init__(self, keys, workdir, cipher=0):
        self.trace = pathlib.Path(workdir) / "trace.log"
        args = [str(build_path("tests", "qv-testserver")), "--cipher", str(cipher),
                "--trace", str(self.trace)] + [str(k) for k in keys]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        self.lines = []
        line = self._readline(10)
        if not line.startswith("listening "):
            self.stop()
            raise RuntimeError(f"test server did not start: {line!r}")
        self.port = int(line.split()[1])

    def _readline(self, timeout):
        import select
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if r:
                line = self.proc.stdout.readline()
                if not line:
                    return ""
                self.lines.append(line.rstrip("\n"))
                return self.lines[-1]
        return ""

    def wait_line(self, prefix, timeout=10):
        for line in self.lines:
            if line.startswith(prefix):
                return line
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self._readline(deadline - time.monotonic())
            if line.startswith(prefix):
                return line
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def start_test_server(tmp_path):
    servers = []

    def start(keys, cipher=0):
        s = TestServer(keys, tmp_path, cipher)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()


def run_until(cmd, marker, timeout=20, env=None):
    """Runs a client until a line containing marker appears on its stderr (or
    stdout), then ends it. Returns (found, output)."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace", env=env)
    out = []
    found = False
    import select
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            r, _, _ = select.select([proc.stdout], [], [], 0.2)
            if r:
                line = proc.stdout.readline()
                if not line:
                    break
                out.append(line)
                if marker in line:
                    found = True
                    break
            elif proc.poll() is not None:
                break
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    return found, "".join(out)
