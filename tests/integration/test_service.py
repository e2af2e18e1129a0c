"""QuorvelService as a program: its command-line verbs, the registration it
needs, running under systemd's notification protocol, and settings that
cannot work (missing keys, an unwritable log, a missing banner file, an
impossible port), which are reported while the program keeps running."""
import os
import pwd
import re
import signal
import socket
import subprocess

import paramiko
import pytest

from conftest import LineReader, build_path
from quorvel import TIME, QuorvelHome, account, free_port

PASSWORD = "s3cret-Pass"


def ini_values(home):
    values = {}
    for line in (home.dir / "QuorvelService.ini").read_text().splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            values[k] = v
    return values


def test_keygen_writes_three_keys_and_records_them(tmp_path):
    home = QuorvelHome(tmp_path / "home")
    result = home.verb("KeyGen")
    assert result.returncode == 0 and result.stdout == "" and result.stderr == ""
    values = ini_values(home)
    expected = {"DSAKeyPath": ("DSAKey.cfg", r"^1024 .*\(DSA\)$"),
                "RSAKeyPath": ("RSAKey.cfg", r"^1024 .*\(RSA\)$"),
                "ECDSAKeyPath": ("ECDSAKey.cfg", r"^384 .*\(ECDSA\)$")}
    for key, (name, size) in expected.items():
        path = home.dir / name
        assert values[key] == str(path)
        assert path.stat().st_mode & 0o077 == 0, oct(path.stat().st_mode)
        out = subprocess.run(["ssh-keygen", "-l", "-f", str(path)], capture_output=True,
                             text=True, timeout=30, check=True).stdout.strip()
        assert re.match(size, out), out


@pytest.mark.parametrize("words,verb", [
    (["KeyGen"], "KeyGen"),
    (["-keygen"], "KeyGen"),
    (["/KEYGEN"], "KeyGen"),
    (["KeyGen", "now"], None),       # a verb must be the last word
    (["--KeyGen", "x"], None),
    (["whatever"], None),
])
def test_verb_counts_only_as_last_word(tmp_path, words, verb):
    home = QuorvelHome(tmp_path / "home")
    result = home.verb(*words)
    if verb == "KeyGen":
        assert result.returncode == 0
        assert (home.dir / "ECDSAKey.cfg").exists()
    else:
        # No verb: the program tries to run and is not registered.
        assert result.returncode == 2
        assert "is not registered" in result.stderr
        assert "RegServer" in result.stderr
        assert not (home.dir / "ECDSAKey.cfg").exists()


def test_registration_verbs(tmp_path):
    home = QuorvelHome(tmp_path / "home")
    units = tmp_path / "units"
    units.mkdir()
    env = home.env(QUORVEL_SYSTEMD_UNIT_DIR=units)
    reg = home.dir / "QuorvelService.reg"
    unit = units / "quorvelservice.service"
    exe = os.path.realpath(build_path("bin", "QuorvelService"))

    assert home.verb("/Service", env=env).returncode == 0
    text = reg.read_text()
    assert "[AppID\\{6D1F08A2-47C3-4B9E-A5D0-2E8B93C71F54}]" in text
    assert "LocalService=QuorvelService" in text
    assert "ServiceParameters=-Service" in text
    assert f"@={home.dir}/" in text
    unit_text = unit.read_text()
    for line in ("Type=notify", "After=network.target", f'ExecStart="{exe}"',
                 f'Environment="QUORVEL_HOME={home.dir}/"'):
        assert line in unit_text.splitlines(), unit_text

    assert home.verb("RegServer", env=env).returncode == 0
    text = reg.read_text()
    assert "LocalService" not in text and "AppID={6D1F08A2" in text
    assert not unit.exists()

    assert home.verb("UnregServer", env=env).returncode == 0
    assert not reg.exists()
    assert home.verb(env=env).returncode == 2


def test_systemd_notify_and_sigterm(quorvel, tmp_path):
    home = quorvel()
    units = tmp_path / "units"
    units.mkdir()
    assert home.verb("Service", env=home.env(QUORVEL_SYSTEMD_UNIT_DIR=units)).returncode == 0
    sock_path = str(tmp_path / "notify.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(sock_path)
    listener.settimeout(15)
    try:
        env = home.env(NOTIFY_SOCKET=sock_path)
        home.start(users=[account("demo", password=PASSWORD)], env=env)
        assert listener.recv(4096) == b"READY=1"
        # Any other control is no stop request.
        home.proc.send_signal(signal.SIGHUP)
        t = paramiko.Transport(("127.0.0.1", home.port))
        t.start_client(timeout=10)
        t.auth_password("demo", PASSWORD)
        t.close()
        assert home.running()
        home.proc.send_signal(signal.SIGTERM)
        assert listener.recv(4096) == b"STOPPING=1"
        assert home.proc.wait(15) == 0
        # Shutdown order: Telnet, then SSH.
        last = home.log_lines()[-2:]
        assert re.match(TIME + " Telnet server stopped.$", last[0]), last
        assert re.match(TIME + " SSH server stopped.$", last[1]), last
        # In the service role nothing is echoed to a terminal.
        assert home.stderr.lines == []
    finally:
        listener.close()


def test_sigint_stops_program(quorvel):
    home = quorvel()
    home.start(users=[account("demo", password=PASSWORD)])
    assert home.stop(signal.SIGINT) == 0
    home.expect_line(" Telnet server stopped.")
    home.expect_line(" SSH server stopped.")
    assert any("Service started" in l for l in home.stderr.lines)


@pytest.mark.parametrize("settings,line", [
    ({"RSAKeyPath": "/nonexistent/rsa", "DSAKeyPath": "/nonexistent/dsa",
      "ECDSAKeyPath": "/nonexistent/ecdsa"},
     " Error in starting SSH server: Keys not loaded or generated."),
    ({"RSAKeyPath": "/etc", "DSAKeyPath": "{dir}/QuorvelService.ini", "ECDSAKeyPath": ""},
     " Error in starting SSH server: Keys not loaded or generated."),
    ({"SSHListenPort": 99999},
     " Error in starting SSH server: Generic error for invalid format, entry, etc."),
    ({"SSHListenPort": -1},
     " Error in starting SSH server: Generic error for invalid format, entry, etc."),
    ({"SSHListenAddress": "not-an-address"},
     " Error in starting SSH server: Generic error for invalid format, entry, etc."),
])
def test_server_that_cannot_start_is_reported(quorvel, settings, line):
    home = quorvel()
    settings = {k: str(v).replace("{dir}", str(home.dir)) for k, v in settings.items()}
    home.start(wait_for="Error in starting SSH server", **settings)
    home.expect_line(line)
    assert home.running()
    assert home.stop() == 0
    home.expect_line(" SSH server stopped.")


def test_port_in_use_is_reported(quorvel):
    home = quorvel()
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        home.start(wait_for="Error in starting SSH server", SSHListenPort=port)
        home.expect_line(" Error in starting SSH server: The specified address is already in use.")
        assert home.running()


def test_one_good_key_is_enough(quorvel):
    home = quorvel()
    home.start(users=[account("demo", password=PASSWORD)], RSAKeyPath="/nonexistent",
               DSAKeyPath="")
    t = paramiko.Transport(("127.0.0.1", home.port))
    t.start_client(timeout=10)
    assert t.get_remote_server_key().get_name() == "ecdsa-sha2-nistp384"
    t.close()


def test_unwritable_log_goes_to_system_log(quorvel, tmp_path):
    home = quorvel()
    home.port = free_port()
    home.write_settings(users=[account("demo", password=PASSWORD)],
                        LogFilePath=str(tmp_path / "missing-dir" / "quorvel.log"))
    home.proc = subprocess.Popen([str(build_path("bin", "QuorvelService"))],
                                 env=home.env(), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    home.stderr = LineReader(home.proc.stderr)
    assert home.stderr.wait(lambda l: "Could not write to log file!" in l, 15)
    # Logins go on without the log.
    t = paramiko.Transport(("127.0.0.1", home.port))
    t.start_client(timeout=10)
    t.auth_password("demo", PASSWORD)
    assert t.is_authenticated()
    t.close()
    assert home.running()


@pytest.mark.parametrize("banner_kind", ["file", "missing file", "none"])
def test_banner(quorvel, tmp_path, banner_kind):
    home = quorvel()
    banner_file = tmp_path / "banner.txt"
    banner_file.write_text("Authorised users only.\nLine two.\n")
    setting = {"file": str(banner_file), "missing file": str(tmp_path / "no-such-banner.txt"),
               "none": ""}[banner_kind]
    expected = {"file": "Authorised users only.\nLine two.\n",
                "missing file": str(tmp_path / "no-such-banner.txt"), "none": None}[banner_kind]
    home.start(users=[account("demo", password=PASSWORD)], SSHBanner=setting)
    t = paramiko.Transport(("127.0.0.1", home.port))
    t.start_client(timeout=10)
    t.auth_password("demo", PASSWORD)
    assert t.get_banner() == (expected.encode() if expected is not None else None)
    t.close()


def run_command(port, login, password, command):
    t = paramiko.Transport(("127.0.0.1", port))
    try:
        t.start_client(timeout=10)
        t.auth_password(login, password)
        chan = t.open_session(timeout=10)
        chan.settimeout(10)
        chan.exec_command(command)
        output = b""
        while True:
            chunk = chan.recv(4096)
            if not chunk:
                break
            output += chunk
        return output.decode(), chan.recv_exit_status()
    finally:
        t.close()


@pytest.mark.parametrize("role", ["service", "program", "service started by hand"])
def test_system_account_identity_by_role(quorvel, tmp_path, system_account, role):
    """As a systemd service a system account's command runs as that account;
    as an ordinary program it runs under the server's own account. A program
    registered as a service but started by hand runs as a program."""
    login, password = system_account
    home = quorvel()
    env = home.env()
    if role != "program":
        units = tmp_path / "units"
        units.mkdir()
        assert home.verb("Service", env=home.env(QUORVEL_SYSTEMD_UNIT_DIR=units)).returncode == 0
    if role == "service":
        sock_path = str(tmp_path / "notify.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(sock_path)
        env = home.env(NOTIFY_SOCKET=sock_path)
    try:
        home.start(users=[account(login, auth=0)], env=env)
        output, status = run_command(home.port, login, password, "id -un")
        assert status == 0
        expected = login if role == "service" else pwd.getpwuid(os.geteuid()).pw_name
        assert output.strip() == expected
        home.expect_line(f" Shell service granted to user {login}.")
    finally:
        if role == "service":
            listener.close()


def test_telnet_server_follows_its_run_flag(quorvel):
    home = quorvel()
    telnet_port = free_port()
    home.start(users=[account("demo", password=PASSWORD)], TelnetRun=1,
               TelnetListenAddress="127.0.0.1", TelnetListenPort=telnet_port)
    home.expect_line(" Telnet server started.")
    socket.create_connection(("127.0.0.1", telnet_port), timeout=10).close()
    home.expect_line(" IP 127.0.0.1 TELNET connection attempt.")
    assert home.stop() == 0

    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        home.start(users=[account("demo", password=PASSWORD)], TelnetRun=1,
                   TelnetListenAddress="127.0.0.1", TelnetListenPort=busy.getsockname()[1])
        home.expect_line(
            " Error in starting telnet server: The specified address is already in use.")
        assert home.running()
