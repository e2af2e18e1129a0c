"""The administrator's policy, seen through real clients: connection limits,
host restrictions, the password and public key policies, account kinds,
login attempts, system accounts, and service rights. Every log line a case
provokes is checked whole."""
import os
import socket
import subprocess
import time

import paramiko
import pytest

from conftest import run_until
from quorvel import account, encode_restrictions

PASSWORD = "s3cret-Pass"


def connect(port, timeout=10):
    t = paramiko.Transport(("127.0.0.1", port))
    t.start_client(timeout=timeout)
    return t


def identification(port, timeout=10):
    """What the server sends first on a raw connection: its identification
    line, or b"" when it closes the connection at once."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        data = b""
        deadline = time.monotonic() + timeout
        while b"\n" not in data and time.monotonic() < deadline:
            try:
                chunk = s.recv(256)
            except ConnectionResetError:
                return b""
            if not chunk:
                break
            data += chunk
        return data


@pytest.fixture(scope="module")
def user_keys():
    return [paramiko.ECDSAKey.generate(bits=256), paramiko.ECDSAKey.generate(bits=256)]


def write_key_file(home, login, keys):
    (home.dir / login).write_text(
        "".join(f"{k.get_name()} {k.get_base64()} test-key\n" for k in keys))


def test_connection_limit(quorvel):
    home = quorvel()
    home.start(users=[account("demo", password=PASSWORD)], SSHMaxConnections=2)
    first, second = connect(home.port), connect(home.port)
    try:
        assert identification(home.port) == b""
        home.expect_line(" IP 127.0.0.1  too many SSH connections.")
        first.close()
        home.expect_line(" IP 127.0.0.1 SSH  disconnected.")
        assert identification(home.port).startswith(b"SSH-2.0-")
    finally:
        first.close()
        second.close()


@pytest.mark.parametrize("allow,patterns,admitted", [
    (1, ["127.*"], True),
    (0, ["127.0.0.*"], False),
    (1, ["10.*", "127.0.0.?"], True),       # a later line of a list matches
    (1, ["127.0.0.2", "192.168.*"], False),  # nothing matches an allow list
    (1, [], False),                         # an empty allow list admits no one
    (0, [], True),                          # an empty refuse list admits everyone
])
def test_host_restrictions(quorvel, allow, patterns, admitted):
    home = quorvel()
    home.start(users=[account("demo", password=PASSWORD)], HostRestrictionsAllow=allow,
               HostRestrictions=encode_restrictions(patterns))
    first = identification(home.port)
    if admitted:
        assert first.startswith(b"SSH-2.0-")
        home.expect_line(" IP 127.0.0.1 SSH connection attempt.")
    else:
        assert first == b""
        home.expect_line(
            " IP 127.0.0.1 SSH  can't connect. IP isn't allowed due to host restrictions.")


# Steps on one connection: (method, login, credential, accepted, log line).
# A credential "key0"/"key1" is one of the user's listed keys, "stranger" a
# key that is not listed; None as the accepted flag means the server refuses
# the method outright (it is not offered).
CASES = {
    "password allowed": (
        {}, [account("demo", password=PASSWORD)],
        [("password", "demo", "wrong", False, "SSH demo submitted a bad password."),
         ("password", "demo", PASSWORD, True,
          "SSH demo successfully logged on using password.")]),
    "key allowed": (
        {}, [account("demo", password=PASSWORD)],
        [("key", "demo", "stranger", False, "SSH demo submitted a bad key."),
         ("key", "demo", "key1", True, "SSH demo successfully logged on using public key.")]),
    "password disabled": (
        {"SSHPasswordAuth": 1}, [account("demo", password=PASSWORD)],
        [("password", "demo", PASSWORD, None, None),
         ("key", "demo", "key0", True, "SSH demo successfully logged on using public key.")]),
    "key disabled": (
        {"SSHPublickeyAuth": 1}, [account("demo", password=PASSWORD)],
        [("key", "demo", "key0", None, None),
         ("password", "demo", PASSWORD, True,
          "SSH demo successfully logged on using password.")]),
    "both required, password first": (
        {"SSHPasswordAuth": 2, "SSHPublickeyAuth": 2}, [account("demo", password=PASSWORD)],
        [("password", "demo", PASSWORD, False, "demo public key authentication required."),
         ("key", "demo", "key0", True,
          "SSH demo successfully logged on using password and public key.")]),
    # Two listed keys are still no password.
    "both required, two keys": (
        {"SSHPasswordAuth": 2, "SSHPublickeyAuth": 2}, [account("demo", password=PASSWORD)],
        [("key", "demo", "key0", False, "demo password authentication required."),
         ("key", "demo", "key1", False, "demo password authentication required."),
         ("password", "demo", PASSWORD, True,
          "SSH demo successfully logged on using password and public key.")]),
    "password required alone": (
        {"SSHPasswordAuth": 2}, [account("demo", password=PASSWORD)],
        [("key", "demo", "key0", False, "demo password authentication required."),
         ("password", "demo", PASSWORD, True,
          "SSH demo successfully logged on using password and public key.")]),
    "unknown user": (
        {}, [account("demo", password=PASSWORD)],
        [("password", "nobody", PASSWORD, False, "SSH nobody: user unknown."),
         ("key", "nobody2", "key0", False, "SSH nobody2: user unknown.")]),
    "login case does not matter": (
        {}, [account("Demo", password=PASSWORD)],
        [("password", "dEMO", PASSWORD, True,
          "SSH dEMO successfully logged on using password.")]),
    "public key only account": (
        {}, [account("demo", auth=2)],
        [("password", "demo", PASSWORD, False, "demo public key authentication only."),
         ("key", "demo", "key0", True, "SSH demo successfully logged on using public key.")]),
    "account without digest": (
        {}, [account("demo")],
        [("password", "demo", "", False, "SSH demo submitted a bad password.")]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_authentication_policy(quorvel, user_keys, name):
    settings, users, steps = CASES[name]
    home = quorvel()
    home.start(users=users, **settings)
    for user in users:
        write_key_file(home, user["Name"], user_keys)
    stranger = paramiko.ECDSAKey.generate(bits=256)
    t = connect(home.port)
    try:
        for method, login, credential, accepted, line in steps:
            before = len(home.log_lines())
            try:
                if method == "password":
                    t.auth_password(login, credential)
                else:
                    key = stranger if credential == "stranger" else user_keys[int(credential[-1])]
                    t.auth_publickey(login, key)
                outcome = True
            except paramiko.BadAuthenticationType:
                outcome = None
            except paramiko.AuthenticationException:
                outcome = False
            assert outcome == accepted, (method, login, credential, home.log_lines())
            if line is not None:
                home.expect_line(" IP 127.0.0.1 " + line)
            else:
                # Refused before the application was asked: nothing logged.
                assert home.log_lines()[before:] == [], home.log_lines()
    finally:
        t.close()


def test_third_wrong_password_ends_connection(quorvel, askpass):
    home = quorvel()
    home.start(users=[account("demo", password=PASSWORD)])
    found, output = run_until(
        ["ssh", "-F", "/dev/null", "-N", "-p", str(home.port), "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "PreferredAuthentications=password",
         "-o", "NumberOfPasswordPrompts=5", "demo@127.0.0.1"],
        "Too many attempts.", env=askpass("not-the-password"))
    # The client would try five times: the server ends it after the third.
    assert found, output
    assert output.count("Permission denied, please try again.") == 2, output
    bad = [l for l in home.log_lines() if l.endswith(" SSH demo submitted a bad password.")]
    assert len(bad) == 3, home.log_lines()


def test_resolved_names_in_log(quorvel):
    try:
        name = socket.gethostbyaddr("127.0.0.1")[0]
    except OSError:
        pytest.skip("127.0.0.1 has no name here")
    home = quorvel()
    home.start(users=[account("demo", password=PASSWORD)], LogResolveIP=1)
    identification(home.port)
    home.expect_line(f" HOST {name} SSH connection attempt.")


def test_system_account_logs_in_through_pam(quorvel, system_account):
    login, password = system_account
    home = quorvel()
    home.start(users=[account(login, auth=0)])
    t = connect(home.port)
    try:
        with pytest.raises(paramiko.AuthenticationException):
            t.auth_password(login, password + "x")
        home.expect_line(f" IP 127.0.0.1 SSH {login} submitted a bad password.")
        t.auth_password(login, password)
        assert t.is_authenticated()
        home.expect_line(f" IP 127.0.0.1 SSH {login} successfully logged on using password.")
    finally:
        t.close()
    # Accounts match without regard to case; the system logon is for the
    # account as listed, not for the client's spelling.
    t = connect(home.port)
    try:
        t.auth_password(login.upper(), password)
        assert t.is_authenticated()
        home.expect_line(
            f" IP 127.0.0.1 SSH {login.upper()} successfully logged on using password.")
    finally:
        t.close()


@pytest.mark.parametrize("rights,request_,granted,line", [
    ({"shell": 1}, "exec", True, "Shell service granted to user demo."),
    ({"shell": 0}, "exec", False, "Shell service denied to user demo."),
    ({"sftp": 1}, "sftp", None, "SFTP service granted to user demo."),
    ({"sftp": 0}, "sftp", False, "SFTP service denied to user demo."),
])
def test_service_rights(quorvel, rights, request_, granted, line):
    home = quorvel()
    home.start(users=[account("demo", password=PASSWORD, **rights)])
    t = connect(home.port)
    try:
        t.auth_password("demo", PASSWORD)
        chan = t.open_session(timeout=10)
        chan.settimeout(10)
        try:
            if request_ == "exec":
                chan.exec_command("echo served")
            else:
                chan.invoke_subsystem("sftp")
            started = True
        except paramiko.SSHException:
            started = False
        home.expect_line(" " + line)
        if request_ == "exec":
            assert started
            expected = b"served" if granted else b"This service is prohibited."
            output = b""
            deadline = time.monotonic() + 10
            while expected not in output and time.monotonic() < deadline:
                try:
                    chunk = chan.recv(4096)
                except socket.timeout:
                    break
                if not chunk:
                    break
                output += chunk
            assert expected in output, output
            # Either way the channel ends: with the command's status, or with
            # 1 when the service was withdrawn.
            assert chan.recv_exit_status() == (0 if granted else 1)
        elif granted is False:
            assert not started
    finally:
        t.close()
