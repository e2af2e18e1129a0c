"""Key exchange with real clients: OpenSSH, paramiko and PuTTY's plink."""
import os
import pathlib
import subprocess

import paramiko
import pytest

from conftest import make_key, run_until

SSH_BASE = ["ssh", "-vvv", "-F", "/dev/null", "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "ConnectTimeout=10"]
ACCEPTED = "SSH2_MSG_SERVICE_ACCEPT received"


def ssh_reaches_userauth(port, *options):
    cmd = SSH_BASE + list(options) + ["-p", str(port), "nobody@127.0.0.1", "true"]
    return run_until(cmd, ACCEPTED)


@pytest.fixture
def ec_server(keydir, start_test_server):
    return start_test_server([make_key(keydir, "ecdsa", 256)])


@pytest.mark.parametrize("kex", [
    "ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
    "diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1"])
def test_openssh_each_kex_method(ec_server, kex):
    found, out = ssh_reaches_userauth(ec_server.port, "-o", f"KexAlgorithms={kex}")
    assert found, out[-3000:]
    assert f"kex: algorithm: {kex}" in out
    assert ec_server.wait_line("negotiated SSH-2.0-OpenSSH")


@pytest.mark.parametrize("kind,bits,algorithm", [
    ("ecdsa", 256, "ecdsa-sha2-nistp256"),
    ("ecdsa", 384, "ecdsa-sha2-nistp384"),
    ("ecdsa", 521, "ecdsa-sha2-nistp521"),
    ("rsa", 2048, "ssh-rsa"),
    ("dsa", None, "ssh-dss"),
])
def test_openssh_each_host_key_type(keydir, start_test_server, kind, bits, algorithm):
    server = start_test_server([make_key(keydir, kind, bits)])
    found, out = ssh_reaches_userauth(server.port, "-o", f"HostKeyAlgorithms={algorithm}")
    assert found, out[-3000:]
    assert f"kex: host key algorithm: {algorithm}" in out
    assert server.wait_line(f"negotiated SSH-2.0-OpenSSH").split()[5] == algorithm


@pytest.mark.parametrize("cipher", [
    "aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc",
    "3des-cbc"])
def test_openssh_each_cipher(ec_server, cipher):
    found, out = ssh_reaches_userauth(ec_server.port, "-o", f"Ciphers={cipher}")
    assert found, out[-3000:]
    assert f"kex: client->server cipher: {cipher}" in out
    assert f"kex: server->client cipher: {cipher}" in out


@pytest.mark.parametrize("mac", [
    "hmac-sha2-256", "hmac-sha2-512", "hmac-sha1", "hmac-sha1-96", "hmac-md5"])
def test_openssh_each_mac(ec_server, mac):
    found, out = ssh_reaches_userauth(ec_server.port, "-o", f"MACs={mac}",
                                      "-o", "Ciphers=aes128-ctr")
    assert found, out[-3000:]
    assert f"MAC: {mac}" in out


def test_cipher_setting_restricts_the_offer(keydir, start_test_server):
    server = start_test_server([make_key(keydir, "ecdsa", 256)], cipher=7)
    found, out = ssh_reaches_userauth(server.port, "-o", "Ciphers=aes128-ctr")
    assert not found
    assert "no matching cipher found" in out
    found, out = ssh_reaches_userauth(server.port, "-o", "Ciphers=aes128-ctr,aes256-ctr")
    assert found, out[-3000:]
    assert "cipher: aes256-ctr" in out


def paramiko_transport(port):
    t = paramiko.Transport(("127.0.0.1", port))
    t.start_client(timeout=15)
    return t


def test_paramiko_negotiates_and_rekeys(ec_server):
    t = paramiko_transport(ec_server.port)
    try:
        assert t.is_active()
        assert t.remote_version == "SSH-2.0-Qenworth 2.4.3"
        assert t.host_key_type == "ecdsa-sha2-nistp256"
        session_id = t.session_id
        mac_key = t.packetizer._Packetizer__mac_key_out
        t.renegotiate_keys()
        assert t.is_active()
        assert t.session_id == session_id
        assert t.packetizer._Packetizer__mac_key_out != mac_key
    finally:
        t.close()


def test_paramiko_rekeys_repeatedly(ec_server):
    t = paramiko_transport(ec_server.port)
    try:
        keys = set()
        for _ in range(3):
            t.renegotiate_keys()
            assert t.is_active()
            keys.add(t.packetizer._Packetizer__mac_key_out)
        assert len(keys) == 3
    finally:
        t.close()


@pytest.mark.parametrize("setting,cipher,expect", [
    (0, "aes,blowfish,3des,WARN,des,arcfour,chacha20", "AES-256"),
    (4, "blowfish,aes,3des,WARN,des,arcfour,chacha20", "Blowfish-128"),
])
def test_plink_completes_key_exchange(keydir, start_test_server, tmp_path, setting, cipher,
                                      expect):
    key = make_key(keydir, "ecdsa", 256)
    server = start_test_server([key], cipher=setting)
    fp = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", str(key)],
                        capture_output=True, text=True, check=True).stdout.split()[1]
    home = tmp_path / "puttyhome"
    sessions = home / ".putty" / "sessions"
    sessions.mkdir(parents=True)
    (sessions / "qv").write_text(f"Cipher={cipher}\n")
    env = dict(os.environ, HOME=str(home))
    cmd = ["plink", "-v", "-batch", "-load", "qv", "-ssh", "-P", str(server.port),
           "-hostkey", fp, "-l", "nobody", "127.0.0.1", "true"]
    found, out = run_until(cmd, "inbound encryption", env=env)
    assert found, out[-3000:]
    assert expect in out
