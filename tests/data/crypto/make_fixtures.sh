#!/usr/bin/env bash
# Regenerates the key files and signature vectors of the crypto unit tests.
# Every file here comes from an implementation other than ours: OpenSSH's
# ssh-keygen, the openssl command and python3-paramiko. The unit tests load
# these keys, compare our public blobs with ssh-keygen's, and verify the
# paramiko signatures. Run from this folder; the output is committed.
set -euo pipefail
cd "$(dirname "$0")"
rm -f *.pem *.pub *.der signatures.txt fingerprints.txt

keygen() {  # type bits file
  ssh-keygen -q -t "$1" -b "$2" -m PEM -N '' -C fixture -f "$3"
  mv "$3.pub" "$3.pub.tmp" && mv "$3" "$3.pem" && mv "$3.pub.tmp" "$3.pub"
}
keygen rsa 1024 rsa1024
keygen rsa 2048 rsa2048
keygen dsa 1024 dsa1024
keygen ecdsa 256 ecdsa256
keygen ecdsa 384 ecdsa384
keygen ecdsa 521 ecdsa521

# The P-384 key again with explicit curve parameters instead of the curve name.
openssl ec -in ecdsa384.pem -param_enc explicit -out ecdsa384-explicit.pem 2>/dev/null
# A curve outside the three SSH curves, with explicit parameters.
openssl ecparam -name secp256k1 -genkey -noout -param_enc explicit -out secp256k1-explicit.pem
# PKCS #8, encrypted (password "fixture-pass"), and an unsupported key type.
openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:fixture-pass -in rsa1024.pem -out rsa1024-pkcs8-encrypted.pem
openssl genpkey -algorithm ed25519 -out ed25519-pkcs8.pem
# Self-signed X.509 certificates of the RSA and DSA keys (DER), for the
# "x509v3-sign-rsa" and "x509v3-sign-dss" user keys.
openssl req -new -x509 -days 36500 -subj /CN=fixture -key rsa1024.pem -sha256 -outform DER -out rsa1024-cert.der
openssl req -new -x509 -days 36500 -subj /CN=fixture -key dsa1024.pem -sha256 -outform DER -out dsa1024-cert.der

for k in rsa1024 rsa2048 dsa1024 ecdsa256 ecdsa384 ecdsa521; do
  ssh-keygen -l -E md5 -f "$k.pub" | awk -v k="$k" '{print k, $2}' >> fingerprints.txt
done

# Signatures in SSH wire form made by paramiko: "<key> <data hex> <signature blob hex>".
/usr/bin/python3 - <<'PY'
import paramiko
keys = {"rsa1024": paramiko.RSAKey, "rsa2048": paramiko.RSAKey, "dsa1024": paramiko.DSSKey,
        "ecdsa256": paramiko.ECDSAKey, "ecdsa384": paramiko.ECDSAKey, "ecdsa521": paramiko.ECDSAKey}
with open("signatures.txt", "w") as out:
    for name, cls in keys.items():
        key = cls.from_private_key_file(name + ".pem")
        for data in (b"", b"exchange hash", bytes(range(256)) * 3):
            sig = key.sign_ssh_data(data).asbytes()
            out.write("%s %s %s\n" % (name, data.hex() or "-", sig.hex()))
PY
