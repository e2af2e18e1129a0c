"""Fixtures for integration tests: real executables, real clients, loopback only."""
import os
import pathlib
import pwd
import secrets
import shutil
import signal
import subprocess
import threading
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


class LineReader:
    """Collects a process's output lines on a thread, so waits never block on
    a pipe that holds buffered lines."""

    def __init__(self, stream):
        self.lines = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self._thread.start()

    def _run(self, stream):
        for line in stream:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def wait(self, predicate, timeout=10):
        """First line satisfying predicate, or None after the time-out."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for line in self.lines[seen:]:
                    if predicate(line):
                        return line
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or not self._thread.is_alive() and seen == len(self.lines):
                    return None
                self._cond.wait(min(left, 0.2))


class TestServer:
    """The bare server object runner, for transport tests."""

    def __init__(self, keys, workdir, cipher=0, extra=()):
        self.trace = pathlib.Path(workdir) / "trace.log"
        args = [str(build_path("tests", "qv-testserver")), "--cipher", str(cipher),
                "--trace", str(self.trace)] + list(extra) + [str(k) for k in keys]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        self.output = LineReader(self.proc.stdout)
        line = self.output.wait(lambda l: True, 10) or ""
        if not line.startswith("listening "):
            self.stop()
            raise RuntimeError(f"test server did not start: {line!r}")
        self.port = int(line.split()[1])

    def wait_line(self, prefix, timeout=10):
        return self.output.wait(lambda l: l.startswith(prefix), timeout)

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

    def start(keys, cipher=0, extra=()):
        s = TestServer(keys, tmp_path, cipher, extra)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()


def run_until(cmd, marker, timeout=20, env=None):
    """Runs a client until a line containing marker appears on its stderr (or
    stdout), then ends it. Returns (found, output)."""
    import select
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=env)
    # Raw reads: a buffered reader could hold the marker line back while
    # select() reports nothing more to read.
    data = b""
    found = False
    fd = proc.stdout.fileno()
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            r, _, _ = select.select([fd], [], [], 0.2)
            if r:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                data += chunk
                if marker.encode() in data:
                    found = True
                    break
            elif proc.poll() is not None:
                break
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
    return found, data.decode(errors="replace")


@pytest.fixture(scope="session")
def generated_keys(tmp_path_factory):
    """A program directory where "KeyGen" made the three host keys once."""
    from quorvel import QuorvelHome
    home = QuorvelHome(tmp_path_factory.mktemp("keygen"))
    result = home.verb("KeyGen")
    assert result.returncode == 0, result.stderr
    return home.dir


@pytest.fixture
def quorvel(tmp_path, generated_keys):
    """Makes registered program directories holding the generated host keys;
    every server started from them is stopped afterwards."""
    from quorvel import QuorvelHome
    homes = []

    def make(name="home"):
        home = QuorvelHome(tmp_path / name, keys_from=generated_keys)
        result = home.verb("RegServer")
        assert result.returncode == 0, result.stderr
        homes.append(home)
        return home

    yield make
    # A server that does not end cleanly on SIGTERM (a crash, a sanitizer
    # report at exit) fails the test that ran it.
    codes = {str(home.dir): home.stop() for home in homes}
    assert all(code in (0, None) for code in codes.values()), codes
    # Whatever a test provoked, every log line has one of the known forms.
    from quorvel import misformatted_lines
    for home in homes:
        assert misformatted_lines(home.log_lines()) == [], home.log


@pytest.fixture
def askpass(tmp_path):
    """Environment in which ssh reads its password from a helper script."""
    script = tmp_path / "askpass.sh"
    script.write_text('#!/bin/sh\nprintf "%s\\n" "$QV_TEST_PASSWORD"\n')
    script.chmod(0o700)

    def env(password):
        e = dict(os.environ)
        e.update(SSH_ASKPASS=str(script), SSH_ASKPASS_REQUIRE="force",
                 QV_TEST_PASSWORD=password)
        e.pop("SSH_AUTH_SOCK", None)
        return e

    return env


@pytest.fixture
def system_account():
    """A system account made for the test (root only), removed afterwards."""
    if os.geteuid() != 0:
        pytest.skip("creating a system account needs root")
    # Not "qvtest...": the platform tests remove such accounts as stale.
    login = "qvitpam" + secrets.token_hex(3)
    password = "Pam-" + secrets.token_urlsafe(12)
    subprocess.run(["useradd", "-m", "-s", "/bin/sh", login], check=True, timeout=30)
    try:
        subprocess.run(["chpasswd"], input=f"{login}:{password}\n", text=True, check=True,
                       timeout=30)
        pwd.getpwnam(login)
        yield login, password
    finally:
        subprocess.run(["userdel", "-r", login], capture_output=True, timeout=30)
