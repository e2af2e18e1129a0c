"""Verifies SSH signature blobs with paramiko, as an implementation independent
of the one under test. Input lines: <public key blob hex> <data hex or -> <signature blob hex>.
Prints one line per input: "ok" or "bad"."""
import sys

import paramiko

KINDS = {b"ssh-rsa": paramiko.RSAKey, b"ssh-dss": paramiko.DSSKey}

for line in open(sys.argv[1]):
    blob_hex, data_hex, sig_hex = line.split()
    blob = bytes.fromhex(blob_hex)
    data = b"" if data_hex == "-" else bytes.fromhex(data_hex)
    name = paramiko.Message(blob).get_string()
    cls = KINDS.get(name, paramiko.ECDSAKey)
    key = cls(data=blob)
    ok = key.verify_ssh_sig(data, paramiko.Message(bytes.fromhex(sig_hex)))
    print("ok" if ok else "bad")
