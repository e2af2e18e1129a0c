"""The README's run command: a first run in an empty program directory sets
everything up, prints the demo password once and serves; a second run starts
with the settings as they are."""
import hashlib
import os
import re
import signal
import subprocess
import time

import paramiko
import pexpect
import pytest

from conftest import BUILD, ROOT, LineReader


def start_run(home):
    if os.geteuid() != 0:
        pytest.skip("scripts/run installs what is missing and needs root for that")
    env = dict(os.environ, QUORVEL_HOME=str(home), QV_BUILD=str(BUILD))
    proc = subprocess.Popen([str(ROOT / "scripts" / "run")], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return proc, LineReader(proc.stdout)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def wait_started(home, times=1, timeout=120):
    """Polls the activity log until the SSH server has started `times` times."""
    deadline = time.monotonic() + timeout
    log = home / "quorvel.log"
    while time.monotonic() < deadline:
        if log.exists() and log.read_text().count("SSH server started.") >= times:
            return True
        time.sleep(0.1)
    return False


def test_first_run_sets_up_and_serves(tmp_path):
    home = tmp_path / "run"
    proc, out = start_run(home)
    try:
        assert out.wait(lambda l: "Log in with OpenSSH" in l, 300), out.lines
        text = "\n".join(out.lines)
        port = int(re.search(r"SSH server:\s+127\.0\.0\.1 port (\d+)", text).group(1))
        password = re.search(r"password:\s+(\S+)", text).group(1)
        assert f"ssh -p {port} demo@localhost" in text
        assert len(password) >= 12
        assert wait_started(home)

        t = paramiko.Transport(("127.0.0.1", port))
        t.start_client(timeout=10)
        t.auth_password("demo", password)
        assert t.is_authenticated()
        t.close()

        # The README's login: an interactive shell with echo and editing.
        askpass = tmp_path / "askpass.sh"
        askpass.write_text(f"#!/bin/sh\necho '{password}'\n")
        askpass.chmod(0o700)
        env = dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force",
                   DISPLAY=os.environ.get("DISPLAY", ":0"))
        child = pexpect.spawn("ssh", ["-tt", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
                                      "-o", "UserKnownHostsFile=/dev/null", "-p", str(port),
                                      "demo@localhost"], env=env, timeout=20)
        try:
            deadline = time.monotonic() + 15
            while child.getecho() and time.monotonic() < deadline:
                time.sleep(0.05)
            child.send("echo $((6 * 7))\r")
            child.expect("42")
            child.send("exit\r")
            child.expect(pexpect.EOF)
        finally:
            child.close(force=True)

        # Only the digest is kept, nowhere the password itself.
        digest = hashlib.sha1(password.encode()).digest()
        ini = (home / "QuorvelService.ini").read_text()
        assert f"Password={digest.hex().upper()}{sum(digest) & 0xFF:02X}" in ini.splitlines()
        for f in home.iterdir():
            assert password.encode() not in f.read_bytes(), f
        assert (home.stat().st_mode & 0o077) == 0
        for name in ("DSAKey.cfg", "RSAKey.cfg", "ECDSAKey.cfg", "QuorvelService.reg"):
            assert (home / name).exists()
    finally:
        assert stop(proc) == 0

    proc, out = start_run(home)
    try:
        assert out.wait(lambda l: l.startswith("Starting QuorvelService from"), 300), out.lines
        assert wait_started(home, times=2)
        assert not any("password:" in l for l in out.lines)
    finally:
        assert stop(proc) == 0
