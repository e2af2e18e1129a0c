"""Real clients log in to the real QuorvelService: OpenSSH with a password,
keyboard-interactive, an ECDSA and an RSA key; PuTTY's plink with a password.
Sessions are not asked for: each client is ended once it reports that it is
authenticated."""
import os
import pathlib
import subprocess

import pytest

from conftest import run_until
from quorvel import account

PASSWORD = "Corr3ct-horse"


@pytest.fixture(scope="session")
def client_keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("clientkeys")
    keys = {}
    for kind, bits in (("ecdsa", "256"), ("rsa", "2048")):
        path = d / f"id_{kind}"
        subprocess.run(["ssh-keygen", "-q", "-t", kind, "-b", bits, "-N", "", "-f", str(path)],
                       check=True, timeout=60)
        keys[kind] = path
    return keys


def ssh(port, user, *options):
    return ["ssh", "-F", "/dev/null", "-N", "-v", "-p", str(port),
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "ConnectTimeout=10", "-o", "IdentitiesOnly=yes", *options,
            f"{user}@127.0.0.1"]


@pytest.mark.parametrize("method,options,key,logged", [
    ("password", ["-o", "PreferredAuthentications=password"], None, "password"),
    ("keyboard-interactive", ["-o", "PreferredAuthentications=keyboard-interactive"], None,
     "password"),
    ("ecdsa key", ["-o", "PreferredAuthentications=publickey"], "ecdsa", "public key"),
    ("rsa key", ["-o", "PreferredAuthentications=publickey",
                 "-o", "PubkeyAcceptedAlgorithms=+ssh-rsa"], "rsa", "public key"),
])
def test_openssh_logs_in(quorvel, askpass, client_keys, method, options, key, logged):
    home = quorvel()
    home.start(users=[account("demo", password=PASSWORD)])
    if key:
        home.add_key("demo", str(client_keys[key]) + ".pub")
        options = options + ["-i", str(client_keys[key])]
    found, output = run_until(ssh(home.port, "demo", *options), "Authenticated to",
                              env=askpass(PASSWORD))
    assert found, output
    home.expect_line(f" IP 127.0.0.1 SSH demo successfully logged on using {logged}.")


def test_openssh_wrong_key_is_refused(quorvel, client_keys, askpass):
    home = quorvel()
    home.start(users=[account("demo", password=PASSWORD)])
    home.add_key("demo", str(client_keys["rsa"]) + ".pub")
    found, output = run_until(ssh(home.port, "demo", "-o", "PreferredAuthentications=publickey",
                                  "-i", str(client_keys["ecdsa"])),
                              "Authenticated to", env=askpass(PASSWORD))
    assert not found, output
    home.expect_line(" IP 127.0.0.1 SSH demo submitted a bad key.")


def host_key_fingerprints(directory):
    prints = []
    for name in ("ECDSAKey.cfg", "RSAKey.cfg", "DSAKey.cfg"):
        out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", str(directory / name)],
                             capture_output=True, text=True, timeout=30, check=True).stdout
        prints.append(out.split()[1])
    return prints


def test_plink_logs_in_with_password(quorvel):
    home = quorvel()
    home.start(users=[account("demo", password=PASSWORD)])
    cmd = ["plink", "-ssh", "-batch", "-N", "-v", "-P", str(home.port), "-l", "demo",
           "-pw", PASSWORD]
    for fp in host_key_fingerprints(home.dir):
        cmd += ["-hostkey", fp]
    found, output = run_until(cmd + ["127.0.0.1"], "Access granted")
    assert found, output
    home.expect_line(" IP 127.0.0.1 SSH demo successfully logged on using password.")
