"""Session channels with real clients: commands, data integrity, flow control,
interactive shells, and processes started as a system account."""
import hashlib
import os
import pathlib
import pwd
import shutil
import subprocess
import time

import pexpect
import pytest

from conftest import make_key

USER, PASSWORD = "tester", "s3cret-pass"


@pytest.fixture
def askpass(tmp_path):
    """OpenSSH reads the password from this program (no terminal needed)."""
    script = tmp_path / "askpass.sh"
    script.write_text(f"#!/bin/sh\necho '{PASSWORD}'\n")
    script.chmod(0o700)
    return script


def ssh_cmd(port, *extra):
    return ["ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
            "-o", "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=1",
            "-p", str(port), *extra, f"{USER}@127.0.0.1"]


def ssh_env(askpass):
    return dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force",
                DISPLAY=os.environ.get("DISPLAY", ":0"))


@pytest.fixture
def server(keydir, start_test_server, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return start_test_server([make_key(keydir, "ecdsa", 256)],
                             extra=["--user", f"{USER}:{PASSWORD}", "--shell", "/bin/sh"])


def run_ssh(server, askpass, command, stdin=None, timeout=120, extra=()):
    return subprocess.run(ssh_cmd(server.port, *extra) + [command], input=stdin,
                          capture_output=True, env=ssh_env(askpass), timeout=timeout)


def test_commands_exit_codes_and_streams(server, askpass):
    cases = [
        ("echo hi; exit 3", None, b"hi\n", 3),
        ("cat", b"data from stdin", b"data from stdin", 0),
        ("echo to-stderr >&2", None, b"to-stderr\n", 0),
        ("printf 'a\\0b'", None, b"a\0b", 0),
    ]
    for command, stdin, expected, code in cases:
        r = run_ssh(server, askpass, command, stdin)
        assert r.returncode == code, (command, r.stderr)
        assert r.stdout == expected, command
    r = run_ssh(server, askpass, "no-such-command-here")
    assert r.returncode == 127
    assert b"not found" in r.stdout


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "random.bin"
    with open(path, "wb") as f:
        for _ in range(200):
            f.write(os.urandom(1 << 20))
    return path


def test_200_mib_both_directions(server, askpass, big_file, tmp_path):
    expected = sha256_of(big_file)
    down = tmp_path / "down.bin"
    with open(down, "wb") as out:
        r = subprocess.run(ssh_cmd(server.port) + [f"cat '{big_file}'"], stdout=out,
                           stderr=subprocess.PIPE, env=ssh_env(askpass), timeout=300)
    assert r.returncode == 0, r.stderr
    assert sha256_of(down) == expected
    copy = tmp_path / "up.bin"
    with open(big_file, "rb") as src:
        r = subprocess.run(ssh_cmd(server.port) + [f"cat > '{copy}'"], stdin=src,
                           capture_output=True, env=ssh_env(askpass), timeout=300)
    assert r.returncode == 0, r.stderr
    assert sha256_of(copy) == expected


def test_git_clone_push_and_rsync(server, askpass, tmp_path):
    env = ssh_env(askpass)
    ssh = " ".join(ssh_cmd(server.port)[:-1])
    env["GIT_SSH_COMMAND"] = ssh
    bare = tmp_path / "repo.git"
    subprocess.run(["git", "init", "-q", "--bare", str(bare)], check=True)
    work = tmp_path / "work"
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"]
    subprocess.run(git + ["clone", "-q", f"{USER}@127.0.0.1:{bare}", str(work)], check=True,
                   env=env, timeout=120)
    (work / "file.txt").write_text("hello over ssh\n")
    subprocess.run(git + ["-C", str(work), "add", "file.txt"], check=True)
    subprocess.run(git + ["-C", str(work), "commit", "-q", "-m", "first"], check=True)
    subprocess.run(git + ["-C", str(work), "push", "-q", "origin", "HEAD"], check=True, env=env,
                   timeout=120)
    again = tmp_path / "again"
    subprocess.run(git + ["clone", "-q", f"{USER}@127.0.0.1:{bare}", str(again)], check=True,
                   env=env, timeout=120)
    assert (again / "file.txt").read_text() == "hello over ssh\n"

    tree = tmp_path / "tree"
    for i in range(20):
        d = tree / f"dir{i % 4}"
        d.mkdir(parents=True, exist_ok=True)
        (d / f"f{i}").write_bytes(os.urandom(1000 * i + 1))
    dest = tmp_path / "dest"
    r = subprocess.run(["rsync", "-a", "-e", ssh, f"{tree}/", f"{USER}@127.0.0.1:{dest}/"],
                       capture_output=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    for f in tree.rglob("*"):
        if f.is_file():
            assert (dest / f.relative_to(tree)).read_bytes() == f.read_bytes()


@pytest.mark.parametrize("engine", [0, 1, 2])
def test_interactive_shell(keydir, start_test_server, askpass, engine):
    server = start_test_server([make_key(keydir, "ecdsa", 256)],
                               extra=["--user", f"{USER}:{PASSWORD}", "--shell", "/bin/sh",
                                      "--engine", str(engine)])
    marker = str(9000000 + os.getpid() % 1000000 + engine)  # a sleep nobody else runs
    cmd = ssh_cmd(server.port, "-tt")
    child = pexpect.spawn(cmd[0], cmd[1:], env=ssh_env(askpass), timeout=20)
    # A terminal's Enter key sends CR, which the line editor turns into a line;
    # on bare pipes the shell wants LF.
    enter = "\r" if engine in (1, 2) else "\n"
    try:
        # ssh puts the local terminal in raw mode once the session is up; what
        # is typed before that is echoed and translated by the local terminal.
        deadline = time.monotonic() + 15
        while child.getecho() and time.monotonic() < deadline:
            time.sleep(0.05)
        child.send("echo $((6 * 7))" + enter)
        child.expect("42")
        if engine == 2:
            # The line editor echoes what is typed and lets it be edited:
            # "ecko" with the cursor moved back over "ko" and "ho" retyped.
            child.send("eck\b\bcho edited" + enter)
            child.expect("edited")
        child.send(f"sleep {marker} & echo started" + enter)
        child.expect("started")
        child.send("exit" + enter)
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    if engine == 1:
        # On a terminal the shell runs background jobs in process groups of
        # their own, which outlive the login as on any terminal login.
        subprocess.run(["pkill", "-f", f"^sleep {marker}$"])
        return
    # Closing the channel ended the shell and what it started.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        r = subprocess.run(["pgrep", "-f", f"^sleep {marker}$"], capture_output=True)
        if r.returncode != 0:
            break
        time.sleep(0.1)
    assert r.returncode != 0, "the shell's background process outlived the channel"


@pytest.fixture
def system_account():
    if os.geteuid() != 0:
        pytest.skip("creating a system account needs root")
    if not pathlib.Path("/etc/pam.d/quorvelservice").exists():
        pytest.skip("the PAM service file is not installed")
    name = f"qvsess{os.getpid() % 100000}"
    password = "Pam-pass-1"
    subprocess.run(["useradd", "-m", "-s", "/bin/sh", name], check=True)
    try:
        subprocess.run(["chpasswd"], input=f"{name}:{password}".encode(), check=True)
        yield name, password
    finally:
        subprocess.run(["userdel", "-r", name], capture_output=True)


def test_system_account_processes_run_as_the_account(keydir, start_test_server, system_account,
                                                     tmp_path):
    name, password = system_account
    server = start_test_server([make_key(keydir, "ecdsa", 256)],
                               extra=["--system-logon", "--shell", "/bin/sh"])
    askpass = tmp_path / "pam-askpass.sh"
    askpass.write_text(f"#!/bin/sh\necho '{password}'\n")
    askpass.chmod(0o700)
    env = ssh_env(askpass)
    base = ssh_cmd(server.port)[:-1] + [f"{name}@127.0.0.1"]
    r = subprocess.run(base + ["id -u; id -g; pwd; echo $HOME"], capture_output=True, env=env,
                       timeout=60)
    pw = pwd.getpwnam(name)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split() == [str(pw.pw_uid), str(pw.pw_gid), pw.pw_dir, pw.pw_dir]

    # A wrong password at process start (accepted at login by the test server
    # in this mode) gives the two failure lines, exit status -1 and a close.
    server = start_test_server([make_key(keydir, "ecdsa", 256)],
                               extra=["--late-system-logon", "--shell", "/bin/sh"])
    bad = tmp_path / "bad-askpass.sh"
    bad.write_text("#!/bin/sh\necho 'wrong'\n")
    bad.chmod(0o700)
    r = subprocess.run(ssh_cmd(server.port)[:-1] + [f"{name}@127.0.0.1", "id -u"],
                       capture_output=True, env=ssh_env(bad), timeout=60)
    assert r.stdout == (b"LogonUser failed. Possibly invalid username or password.\r\n"
                        b"Unable to execute command or shell on remote system: "
                        b"Failed to Execute process.\r\n")
    assert r.returncode == 255  # ssh shows exit status -1 as 255


def test_openssh_rekeys_every_kilobyte(server, askpass, tmp_path):
    data = os.urandom(256 * 1024)
    src = tmp_path / "src.bin"
    src.write_bytes(data)
    r = subprocess.run(ssh_cmd(server.port, "-o", "RekeyLimit=1K", "-v") + [f"cat '{src}'"],
                       capture_output=True, env=ssh_env(askpass), timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout == data
    assert r.stderr.count(b"SSH2_MSG_KEXINIT sent") >= 3, "the client re-keyed during the transfer"
    # The server kept the first session identifier through every re-key.
    assert len([l for l in server.output.lines if l.startswith("negotiated")]) == 1
