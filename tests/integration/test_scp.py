"""The scp protocol (OpenSSH's `scp -O`) served by the server itself."""
import os
import subprocess

import pytest

from conftest import make_key

USER, PASSWORD = "scpuser", "scp-pass-7"


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    (h / "sub").mkdir(parents=True)
    (tmp_path / "outside").mkdir()
    return h


@pytest.fixture
def scp(keydir, start_test_server, home, tmp_path):
    server = start_test_server([make_key(keydir, "ecdsa", 256)],
                               extra=["--user", f"{USER}:{PASSWORD}", "--home", str(home)])
    askpass = tmp_path / "askpass.sh"
    askpass.write_text(f"#!/bin/sh\necho '{PASSWORD}'\n")
    askpass.chmod(0o700)
    env = dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force",
               DISPLAY=os.environ.get("DISPLAY", ":0"))

    def run(*args):
        cmd = ["scp", "-O", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
               "-o", "UserKnownHostsFile=/dev/null", "-o", "PreferredAuthentications=password",
               "-P", str(server.port), *args]
        return subprocess.run(cmd, capture_output=True, env=env, timeout=120)

    run.remote = f"{USER}@127.0.0.1"
    return run


def test_upload_and_download(scp, home, tmp_path):
    cases = [("big.bin", os.urandom(5 * 1024 * 1024 + 3)), ("empty.bin", b""),
             ("small.txt", b"hello")]
    for name, data in cases:
        src = tmp_path / name
        src.write_bytes(data)
        r = scp(str(src), f"{scp.remote}:sub")  # a directory target keeps the name
        assert r.returncode == 0, (name, r.args, r.stderr)
        assert (home / "sub" / name).read_bytes() == data
        r = scp(str(src), f"{scp.remote}:renamed-{name}")  # a file target names the file
        assert r.returncode == 0, (name, r.args, r.stderr)
        assert (home / f"renamed-{name}").read_bytes() == data
        back = tmp_path / f"back-{name}"
        r = scp(f"{scp.remote}:sub/{name}", str(back))
        assert r.returncode == 0, (name, r.args, r.stderr)
        assert back.read_bytes() == data
    # -p sends times first; they are acknowledged and the copy goes on.
    r = scp("-p", str(tmp_path / "small.txt"), f"{scp.remote}:with-times.txt")
    assert r.returncode == 0, r.stderr
    assert (home / "with-times.txt").read_bytes() == b"hello"


def test_failures(scp, home, tmp_path):
    src = tmp_path / "f.txt"
    src.write_text("x")
    r = scp(f"{scp.remote}:missing.txt", str(tmp_path / "m"))
    assert r.returncode != 0
    assert b"scp: Failed to open file missing.txt." in r.stderr
    r = scp(str(src), f"{scp.remote}:../outside/f.txt")
    assert r.returncode != 0
    assert b"scp: Permission denied." in r.stderr
    assert not (tmp_path / "outside" / "f.txt").exists()
    r = scp("-r", str(tmp_path / "outside"), f"{scp.remote}:sub")
    assert r.returncode != 0, "directories are not copied"
