"""The SFTP subsystem with paramiko and OpenSSH's sftp and scp, confined to the
account's home directory."""
import hashlib
import os
import pathlib
import stat
import subprocess

import paramiko
import pytest

from conftest import make_key

USER, PASSWORD = "sftpuser", "sftp-pass-9"


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "secret.txt").write_text("not yours")
    os.symlink(tmp_path / "outside", h / "escape")
    return h


@pytest.fixture
def server(keydir, start_test_server, home):
    return start_test_server([make_key(keydir, "ecdsa", 256)],
                             extra=["--user", f"{USER}:{PASSWORD}", "--home", str(home)])


@pytest.fixture
def sftp(server):
    t = paramiko.Transport(("127.0.0.1", server.port))
    t.start_client(timeout=15)
    t.auth_password(USER, PASSWORD)
    client = paramiko.SFTPClient.from_transport(t)
    yield client
    client.close()
    t.close()


def test_files_and_directories(sftp, home, tmp_path):
    assert sftp.normalize(".") == "/"
    assert sftp.normalize("..") == "/", "above home clamps to home"
    data = os.urandom(3 * 1024 * 1024 + 17)
    src = tmp_path / "src.bin"
    src.write_bytes(data)
    sftp.put(str(src), "upload.bin")
    assert (home / "upload.bin").read_bytes() == data
    back = tmp_path / "back.bin"
    sftp.get("upload.bin", str(back))
    assert back.read_bytes() == data
    assert sftp.stat("upload.bin").st_size == len(data)

    sftp.mkdir("dir")
    assert stat.S_ISDIR(sftp.stat("dir").st_mode)
    for i in range(120):
        (home / "dir" / f"f{i:03d}").write_bytes(b"x" * i)
    names = sftp.listdir("dir")
    assert sorted(names) == sorted([f"f{i:03d}" for i in range(120)] + [".", ".."]) or \
        sorted(n for n in names if n not in (".", "..")) == [f"f{i:03d}" for i in range(120)]
    attrs = {a.filename: a for a in sftp.listdir_attr("dir")}
    assert attrs["f005"].st_size == 5
    assert attrs["f005"].longname.startswith("-rw-rw-rw   1     root     root         5 ")

    sftp.rename("upload.bin", "dir/moved.bin")
    assert (home / "dir" / "moved.bin").exists()
    with pytest.raises(IOError):
        sftp.rename("dir/f001", "dir/f002")  # never over an existing file
    sftp.remove("dir/moved.bin")
    for i in range(120):
        sftp.remove(f"dir/f{i:03d}")
    sftp.rmdir("dir")
    assert not (home / "dir").exists()
    with pytest.raises(IOError):
        sftp.stat("no-such-file")


@pytest.mark.parametrize("path", ["../outside/secret.txt", "/../../outside/secret.txt",
                                  "escape/secret.txt", "../../../../../../../etc/passwd"])
def test_paths_outside_home_are_refused(sftp, path):
    with pytest.raises(PermissionError):
        sftp.open(path).read()
    with pytest.raises(PermissionError):
        sftp.stat(path)


def test_openssh_sftp_and_scp(server, home, tmp_path):
    askpass = tmp_path / "askpass.sh"
    askpass.write_text(f"#!/bin/sh\necho '{PASSWORD}'\n")
    askpass.chmod(0o700)
    env = dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force",
               DISPLAY=os.environ.get("DISPLAY", ":0"))
    opts = ["-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "PreferredAuthentications=password"]
    src = tmp_path / "data.bin"
    src.write_bytes(os.urandom(1 << 20))
    batch = tmp_path / "batch"
    batch.write_text(f"put {src} a.bin\nls -l\nget a.bin {tmp_path}/got.bin\n")
    # Commands on standard input (not -b, which forbids password prompts).
    with open(batch) as commands:
        r = subprocess.run(["sftp", *opts, "-P", str(server.port), f"{USER}@127.0.0.1"],
                           stdin=commands, capture_output=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert b"a.bin" in r.stdout
    assert (tmp_path / "got.bin").read_bytes() == src.read_bytes()
    # OpenSSH's scp speaks SFTP by default.
    r = subprocess.run(["scp", *opts, "-P", str(server.port), str(src),
                        f"{USER}@127.0.0.1:via-scp.bin"], capture_output=True, env=env,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert hashlib.sha256((home / "via-scp.bin").read_bytes()).digest() == \
        hashlib.sha256(src.read_bytes()).digest()


def test_system_account_files_are_its_own(keydir, start_test_server, system_account, tmp_path):
    """With a system logon every file call runs with the account's identity."""
    import pwd
    login, password = system_account
    pw = pwd.getpwnam(login)
    home = pathlib.Path(pw.pw_dir)
    root_only = home / "root-only.txt"
    root_only.write_text("root's")
    root_only.chmod(0o600)
    server = start_test_server([make_key(keydir, "ecdsa", 256)],
                               extra=["--system-logon", "--home", str(home)])
    t = paramiko.Transport(("127.0.0.1", server.port))
    t.start_client(timeout=15)
    t.auth_password(login, password)
    sftp = paramiko.SFTPClient.from_transport(t)
    try:
        with sftp.open("mine.txt", "w") as f:
            f.write(b"hello")
        st = os.stat(home / "mine.txt")
        assert (st.st_uid, st.st_gid) == (pw.pw_uid, pw.pw_gid)
        with pytest.raises(PermissionError):
            sftp.open("root-only.txt").read()
    finally:
        sftp.close()
        t.close()
