/*
 * Exercises host-key signing and verification. Key stores loaded from PEM fixtures produce
 * signers, and their public blobs are checked against ssh-keygen's .pub files. Verifiers built
 * from those blobs must accept good signatures and refuse altered data, altered bytes, trailing
 * bytes, wrong key types and wrong signature names. Signatures are cross-checked with paramiko
 * both ways: through a stored vector file and, when Python is present, through a helper script.
 * Further tests cover the raw and DER DSS forms, RSA size limits and padding, ECDSA curve
 * matching, blob import refusals, X.509 certificate keys, key equality and the algorithm table.
 */
#include "crypto/HostKey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "CryptoTestUtil.h"
#include "crypto/SSHKeyPair.h"

namespace qv {
namespace {

using test::DataFile;
using test::Hex;
using test::Unhex;

// One fixture key: the base name of its files, the key slot passed to the store, and the SSH
// algorithm name its signer and verifier use.
struct KeyFixture {
    const char* name;  // tests/data/crypto/<name>.pem and .pub (ssh-keygen)
    int type;
    const char* algorithm;
};

// Tests below index this table directly: 0 is rsa1024, 2 is dsa1024 and 3 is ecdsa256. Picking the
// row two further on, with wrap-round, never lands on the same algorithm; for example, 3 maps to
// 5, nistp256 against nistp521.
const KeyFixture kKeys[] = {
    {"rsa1024", kKeyRSA, "ssh-rsa"},
    {"rsa2048", kKeyRSA, "ssh-rsa"},
    {"dsa1024", kKeyDSA, "ssh-dss"},
    {"ecdsa256", kKeyEC, "ecdsa-sha2-nistp256"},
    {"ecdsa384", kKeyEC, "ecdsa-sha2-nistp384"},
    {"ecdsa521", kKeyEC, "ecdsa-sha2-nistp521"},
};

// Key stores loaded once per process from the fixture files.
CSSHKeyPair& Store(const char* name) {
    // The static map means each PEM is parsed once per process, and the references returned stay
    // valid for the whole run.
    static std::map<std::string, std::unique_ptr<CSSHKeyPair>> stores;
    std::unique_ptr<CSSHKeyPair>& s = stores[name];
    if (!s) {
        s = std::make_unique<CSSHKeyPair>();
        // A failed load is recorded as a test failure, but the empty store is still cached and
        // returned, so later lookups of that name do not retry.
        EXPECT_EQ(s->Load(DataFile(std::string(name) + ".pem"), std::nullopt), 0) << name;
    }
    return *s;
}

std::vector<uint8_t> Bytes(const PacketBuffer& b) {
    return std::vector<uint8_t>(b.Data(), b.Data() + b.Length());
}

std::vector<uint8_t> Blob(const KeyFixture& k) {
    std::vector<uint8_t> blob;
    // The public blob the store encodes for that key slot, which is the input NewPublicKeyVerifier
    // takes.
    EXPECT_EQ(Store(k.name).PublicBlobBytes(k.type, blob), 0);
    return blob;
}

// A signature blob taken apart: type and inner string.
std::pair<std::string, std::string> Split(const std::vector<uint8_t>& sig) {
    PacketBuffer b;
    b.PutBytes(sig.data(), sig.size());
    // Reads two length-prefixed strings. Ok and a zero remaining length confirm the blob holds
    // exactly these two fields.
    std::string type(b.GetStringView()), inner(b.GetStringView());
    EXPECT_TRUE(b.Ok());
    EXPECT_EQ(b.Length(), 0u);
    return {type, inner};
}

std::vector<uint8_t> Join(std::string_view type, std::string_view inner,
                          std::string_view trailer = {}) {
    PacketBuffer b;
    b.PutString(type);
    b.PutString(inner);
    // The trailer is appended without a length prefix, so a non-empty trailer leaves loose bytes
    // after the signature string.
    b.PutText(trailer);
    return Bytes(b);
}

int VerifyWith(cryptoKEX& k, const std::vector<uint8_t>& sig, std::string_view data) {
    // Verify yields 1 only for a good signature. Tests compare with 1, or with -1 where the
    // refusal code matters.
    return k.Verify(sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(data.data()),
                    data.size());
}

std::vector<uint8_t> SignWith(cryptoKEX& k, std::string_view data) {
    std::vector<uint8_t> sig;
    EXPECT_EQ(k.Sign(sig, reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
    EXPECT_FALSE(sig.empty());
    return sig;
}

TEST(HostKey, SignVerifyRoundTripForEveryKeyType) {
    const std::string data = "exchange hash H";
    for (const KeyFixture& k : kKeys) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<cryptoKEX> signer = Store(k.name).Signer(k.algorithm);
        ASSERT_NE(signer, nullptr);
        EXPECT_STREQ(signer->Name(), k.algorithm);

        // The blob is the one ssh-keygen wrote for the same key.
        std::vector<uint8_t> blob = Bytes(signer->GetPublicBlob());
        // A .pub line is "type base64 comment"; stream extraction takes the first two
        // whitespace-separated fields.
        std::string pub = test::ReadFile(DataFile(std::string(k.name) + ".pub"));
        std::istringstream fields(pub);
        std::string type, base64;
        fields >> type >> base64;
        EXPECT_EQ(type, k.algorithm);
        EXPECT_EQ(Base64Encode(blob), base64);

        std::vector<uint8_t> sig = SignWith(*signer, data);
        auto [sigType, inner] = Split(sig);
        EXPECT_EQ(sigType, k.algorithm);
        // A DSS signature is r and s as two 20-byte values. An RSA signature is as long as the
        // modulus, which EVP_PKEY_get_size reports in bytes.
        if (k.type == kKeyDSA) {
            EXPECT_EQ(inner.size(), 40u);
        } else if (k.type == kKeyRSA) {
            EXPECT_EQ(inner.size(), static_cast<size_t>(EVP_PKEY_get_size(signer->Key())));
        }

        std::unique_ptr<cryptoKEX> verifier = NewPublicKeyVerifier(k.algorithm, blob);
        ASSERT_NE(verifier, nullptr);
        EXPECT_EQ(VerifyWith(*verifier, sig, data), 1);
        // The signer verifies too, since it holds the public half.
        EXPECT_EQ(VerifyWith(*signer, sig, data), 1);
        EXPECT_NE(VerifyWith(*verifier, sig, "exchange hash h"), 1);
        std::vector<uint8_t> damaged = sig;
        // Flips one bit three bytes before the end, inside the inner signature string.
        damaged[damaged.size() - 3] ^= 0x10;
        EXPECT_NE(VerifyWith(*verifier, damaged, data), 1);
        // Trailing bytes behind the signature string are refused.
        EXPECT_NE(VerifyWith(*verifier, Join(sigType, inner, "x"), data), 1);
        // A key of another type does not verify it.
        const KeyFixture& other = kKeys[(&k - kKeys + 2) % std::size(kKeys)];
        // The verifier for the row two further on, wrapping round; see kKeys for why its algorithm
        // always differs.
        std::unique_ptr<cryptoKEX> wrong = NewPublicKeyVerifier(other.algorithm, Blob(other));
        ASSERT_NE(wrong, nullptr);
        EXPECT_NE(VerifyWith(*wrong, sig, data), 1);
    }
}

// One line of signatures.txt: the fixture key name, the signed data and the signature blob.
struct IndependentSignature {
    std::string key;
    std::string data;
    std::vector<uint8_t> sig;
};

std::vector<IndependentSignature> ParamikoSignatures() {
    std::vector<IndependentSignature> out;
    std::ifstream in(DataFile("signatures.txt"));
    std::string key, data, sig;
    while (in >> key >> data >> sig) {
        // Data and signature are hex. A "-" stands for empty data, because an empty field cannot
        // be read with >>.
        std::vector<uint8_t> d = data == "-" ? std::vector<uint8_t>{} : Unhex(data);
        out.push_back({key, std::string(d.begin(), d.end()), Unhex(sig)});
    }
    return out;
}

TEST(HostKey, VerifiesSignaturesMadeByParamiko) {
    std::vector<IndependentSignature> vectors = ParamikoSignatures();
    // The vector file holds 18 lines, and the test expects exactly that many.
    ASSERT_EQ(vectors.size(), 18u);
    for (const IndependentSignature& v : vectors) {
        SCOPED_TRACE(v.key + " over " + std::to_string(v.data.size()) + " bytes");
        const KeyFixture* k = nullptr;
        for (const KeyFixture& f : kKeys)
            if (v.key == f.name) k = &f;
        ASSERT_NE(k, nullptr);
        std::unique_ptr<cryptoKEX> verifier = NewPublicKeyVerifier(k->algorithm, Blob(*k));
        ASSERT_NE(verifier, nullptr);
        EXPECT_EQ(VerifyWith(*verifier, v.sig, v.data), 1);
        // Appending one byte to the data must break the signature.
        EXPECT_NE(VerifyWith(*verifier, v.sig, v.data + "!"), 1);
    }
}

TEST(HostKey, ParamikoVerifiesOurSignatures) {
    if (!test::HaveParamiko()) GTEST_SKIP() << "/usr/bin/python3 with paramiko is not installed";
    test::TempDir dir;
    std::string lines;
    const std::string data = "signed by the server";
    for (const KeyFixture& k : kKeys) {
        std::vector<uint8_t> sig = SignWith(*Store(k.name).Signer(k.algorithm), data);
        // One line per fixture key, in kKeys order: blob, data and signature in hex. The script is
        // then expected to print six "ok" lines.
        lines += Hex(Blob(k)) + " " +
                 Hex(reinterpret_cast<const uint8_t*>(data.data()), data.size()) + " " + Hex(sig) +
                 "\n";
    }
    test::WriteFile(dir.File("input"), lines);
    std::string out;
    ASSERT_EQ(test::Run("/usr/bin/python3 " + DataFile("verify_with_paramiko.py") + " " +
                            dir.File("input"),
                        &out),
              0);
    EXPECT_EQ(out, "ok\nok\nok\nok\nok\nok\n");
}

TEST(HostKey, DssSignatureForms) {
    const KeyFixture& k = kKeys[2];
    std::unique_ptr<cryptoKEX> verifier = NewPublicKeyVerifier(k.algorithm, Blob(k));
    ASSERT_NE(verifier, nullptr);
    const std::string data = "user authentication request";
    auto [type, rs] = Split(SignWith(*Store(k.name).Signer(k.algorithm), data));
    // In the raw ssh-dss form, r takes the first 20 bytes and s the next 20.
    ASSERT_EQ(rs.size(), 40u);

    // The RFC 3279 DER form, as X.509 DSA clients send it: each INTEGER gets a
    // leading zero when its top bit is set.
    auto integer = [](std::string_view v) {
        // Strips leading zero bytes as long as the next byte keeps the value positive, then
        // prepends a zero when the top bit is set. So 0x80 followed by 19 bytes becomes tag,
        // length 21, 0x00, 0x80 and the rest.
        std::string value(v);
        while (value.size() > 1 && value[0] == 0 && !(value[1] & 0x80)) value.erase(0, 1);
        if (value[0] & 0x80) value.insert(value.begin(), '\0');
        // Values stay under 128 bytes here, so the single-byte short-form length is enough.
        return std::string{'\x02', static_cast<char>(value.size())} + value;
    };
    std::string body = integer(rs.substr(0, 20)) + integer(rs.substr(20));
    // At most 2 x 23 = 46 bytes of body, so the sequence length is short form as well.
    std::string der = std::string{'\x30', static_cast<char>(body.size())} + body;

    // The raw 40-byte form is accepted under either name.
    EXPECT_EQ(VerifyWith(*verifier, Join("ssh-dss", rs), data), 1);
    EXPECT_EQ(VerifyWith(*verifier, Join("x509v3-sign-dss", rs), data), 1);
    EXPECT_EQ(VerifyWith(*verifier, Join("x509v3-sign-dss", der), data), 1);
    EXPECT_EQ(VerifyWith(*verifier, Join("ssh-dss", der), data), -1);  // DER only for x509v3
    // A 39-byte string is refused, because the raw form must be exactly 40 bytes.
    EXPECT_EQ(VerifyWith(*verifier, Join("ssh-dss", rs.substr(1)), data), -1);
    EXPECT_EQ(VerifyWith(*verifier, Join("ssh-dss", rs, std::string(1, '\0')), data), -1);
    // The signature name must match the verifier's key type.
    EXPECT_EQ(VerifyWith(*verifier, Join("ssh-rsa", rs), data), -1);
    // The DER form cut inside its second INTEGER must not be read past its end.
    std::string cut = der.substr(0, der.size() - 3);
    // The outer length is rewritten to fit the shortened body. This means only the second
    // INTEGER's own length overruns, and that is the check being exercised.
    cut[1] = static_cast<char>(cut.size() - 2);
    EXPECT_EQ(VerifyWith(*verifier, Join("x509v3-sign-dss", cut), data), -1);
}

TEST(HostKey, DssDerConversion) {
    uint8_t out[40];
    std::string r20(20, '\x11'), s20(20, '\x22');
    // An outer length of 0x2c is 44 bytes: two 2-byte INTEGER headers plus 20 + 20 bytes of value.
    // A 21-byte r adds one byte and a 19-byte r removes one. The failing cases have an s length
    // past the data, a 21-byte r whose first byte is not a sign zero, a non-INTEGER tag, an outer
    // length of 127, and a second element that is not an INTEGER.
    struct Case {
        const char* what;
        std::string der;
        bool ok;
    } cases[] = {
        {"plain", std::string("\x30\x2c\x02\x14", 4) + r20 + std::string("\x02\x14", 2) + s20,
         true},
        {"leading zero",
         std::string("\x30\x2d\x02\x15\x00", 5) + r20 + std::string("\x02\x14", 2) + s20, true},
        {"short r",
         std::string("\x30\x2b\x02\x13", 4) + r20.substr(1) + std::string("\x02\x14", 2) + s20,
         true},
        {"s length past the end",
         std::string("\x30\x2c\x02\x14", 4) + r20 + std::string("\x02\x16", 2) + s20, false},
        {"r too long",
         std::string("\x30\x2d\x02\x15\x01", 5) + r20 + std::string("\x02\x14", 2) + s20, false},
        {"wrong tag", std::string("\x30\x2c\x04\x14", 4) + r20 + std::string("\x02\x14", 2) + s20,
         false},
        {"sequence longer than the data",
         std::string("\x30\x7f\x02\x14", 4) + r20 + std::string("\x02\x14", 2) + s20, false},
        {"no s", std::string("\x30\x2a\x02\x14", 4) + r20 + std::string(20, '\0'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Filling with 0xEE makes any byte the conversion leaves unwritten show up in the
        // comparison.
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(detail::DssDerTo40(c.der, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(Hex(out + 20, 20), Hex(reinterpret_cast<const uint8_t*>(s20.data()), 20));
            bool shortR = std::string_view(c.what) == "short r";
            // A 19-byte r lands right-aligned behind one zero byte: hex "00" followed by 38 '1'
            // digits.
            EXPECT_EQ(Hex(out, 20), shortR ? "00" + std::string(38, '1') : std::string(40, '1'));
        }
    }
}

TEST(HostKey, RsaKeysBelow768BitsAreRefused) {
    const std::string data = "request";
    for (int bits : {512, 768}) {
        SCOPED_TRACE(bits);
        CSSHKeyPair store;
        // A fresh key of that size. The signer still signs, and only the verifier enforces the
        // size limit.
        ASSERT_EQ(store.Generate(kKeyRSA, bits), 0);
        std::vector<uint8_t> sig = SignWith(*store.Signer("ssh-rsa"), data), blob;
        ASSERT_EQ(store.PublicBlobBytes(kKeyRSA, blob), 0);
        std::unique_ptr<cryptoKEX> verifier = NewPublicKeyVerifier("ssh-rsa", blob);
        ASSERT_NE(verifier, nullptr);
        // 512 bits gives -1, while 768 bits is accepted.
        EXPECT_EQ(VerifyWith(*verifier, sig, data), bits < 768 ? -1 : 1);
    }
}

TEST(HostKey, RsaSignatureForms) {
    const KeyFixture& k = kKeys[0];
    std::unique_ptr<cryptoKEX> verifier = NewPublicKeyVerifier(k.algorithm, Blob(k));
    const std::string data = "abc";
    auto [type, s] = Split(SignWith(*Store(k.name).Signer(k.algorithm), data));
    // The same body under the x509v3-sign-rsa name is accepted by a plain ssh-rsa verifier.
    EXPECT_EQ(VerifyWith(*verifier, Join("x509v3-sign-rsa", s), data), 1);
    EXPECT_EQ(VerifyWith(*verifier, Join("ssh-dss", s), data), -1);
    // A byte after the signature string is refused with -1, and so is an empty signature.
    EXPECT_EQ(VerifyWith(*verifier, Join("ssh-rsa", s, "\x01"), data), -1);
    EXPECT_EQ(VerifyWith(*verifier, Join("ssh-rsa", ""), data), -1);

    // A signature shorter than the modulus goes out left-padded with zeros.
    std::vector<uint8_t> shortSig = Unhex("0102030405");
    // RightAlign pads a 5-byte value to 6 bytes with one leading zero. A value longer than the
    // target is refused rather than cut.
    EXPECT_TRUE(detail::RightAlign(shortSig, 6));
    EXPECT_EQ(Hex(shortSig), "000102030405");
    std::vector<uint8_t> longSig = Unhex("01020304050607");
    EXPECT_FALSE(detail::RightAlign(longSig, 6));
}

TEST(HostKey, EcdsaSignatureNamingAnotherCurveIsRefused) {
    const KeyFixture& k = kKeys[3];  // P-256
    std::unique_ptr<cryptoKEX> verifier = NewPublicKeyVerifier(k.algorithm, Blob(k));
    const std::string data = "abc";
    auto [type, inner] = Split(SignWith(*Store(k.name).Signer(k.algorithm), data));
    EXPECT_EQ(VerifyWith(*verifier, Join(type, inner), data), 1);
    // Naming another curve in the signature type is refused, even with the correct body.
    EXPECT_NE(VerifyWith(*verifier, Join("ecdsa-sha2-nistp384", inner), data), 1);
    EXPECT_NE(VerifyWith(*verifier, Join(type, inner + std::string(1, '\0')), data), 1);
    // A P-384 verifier does not take the P-256 key.
    EXPECT_EQ(NewPublicKeyVerifier("ecdsa-sha2-nistp384", Blob(k)), nullptr);
    EXPECT_EQ(NewPublicKeyVerifier("ecdsa-sha2-nistp999", Blob(k)), nullptr);
}

TEST(HostKey, PublicBlobImportRefusals) {
    auto blob = [](std::initializer_list<std::string_view> strings) {
        PacketBuffer b;
        for (std::string_view s : strings) b.PutString(s);
        return Bytes(b);
    };
    std::vector<uint8_t> p256 = Blob(kKeys[3]);
    std::vector<uint8_t> truncatedRsa = Blob(kKeys[0]);
    truncatedRsa.resize(truncatedRsa.size() - 10);
    std::vector<uint8_t> badPoint = p256;
    // Flipping the last bit of the encoded point moves it off the curve.
    badPoint[badPoint.size() - 1] ^= 1;
    // Each blob must be refused at construction. The cases are a mismatched key type, a truncated
    // field, empty input, a point of zeros or only the uncompressed-point prefix byte, an SSH blob
    // where a certificate is expected, and an algorithm absent from the table.
    struct Case {
        const char* algorithm;
        std::vector<uint8_t> blob;
    } cases[] = {
        {"ssh-rsa", Blob(kKeys[2])},        // a DSA blob
        {"ssh-dss", Blob(kKeys[0])},        // an RSA blob
        {"ssh-rsa", truncatedRsa},          // modulus cut short
        {"ssh-rsa", {}},                    // nothing
        {"ecdsa-sha2-nistp256", badPoint},  // point off the curve
        {"ecdsa-sha2-nistp256", blob({"ecdsa-sha2-nistp256", "nistp256", std::string(65, '\0')})},
        {"ecdsa-sha2-nistp256", blob({"ecdsa-sha2-nistp256", "nistp256", "\x04"})},
        {"x509v3-sign-rsa", Blob(kKeys[0])},  // not a certificate
        {"ssh-ed25519", p256},                // unknown algorithm
    };
    for (const Case& c : cases) {
        // The trace shows at most the first 20 bytes of the blob, in hex.
        SCOPED_TRACE(c.algorithm + (" " + Hex(c.blob).substr(0, 40)));
        EXPECT_EQ(NewPublicKeyVerifier(c.algorithm, c.blob), nullptr);
    }
    cryptoRSA empty;
    PacketBuffer b;
    b.PutBytes(p256.data(), p256.size());
    // A cryptoRSA given an EC blob returns 0 and stays without a key.
    EXPECT_EQ(empty.SetPublicBlob(b), 0);
    EXPECT_FALSE(empty.HasKey());
}

TEST(HostKey, X509CertificateKeys) {
    const std::string data = "abc";
    struct Case {
        const char* algorithm;
        const char* cert;
        const KeyFixture& key;
        bool accepted;
    } cases[] = {
        {"x509v3-sign-rsa", "rsa1024-cert.der", kKeys[0], true},
        {"x509v3-sign-dss", "dsa1024-cert.der", kKeys[2], true},
        {"x509v3-sign-dss", "rsa1024-cert.der", kKeys[0], false},
        {"x509v3-sign-rsa", "dsa1024-cert.der", kKeys[2], false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " " + c.cert);
        // The certificate is raw DER, passed to the verifier in place of an SSH blob.
        std::string der = test::ReadFile(DataFile(c.cert));
        ASSERT_FALSE(der.empty());
        std::unique_ptr<cryptoKEX> verifier = NewPublicKeyVerifier(
            c.algorithm, {reinterpret_cast<const uint8_t*>(der.data()), der.size()});
        // A certificate whose key type differs from the algorithm name gives no verifier.
        ASSERT_EQ(verifier != nullptr, c.accepted);
        if (!verifier) continue;
        auto [type, inner] = Split(SignWith(*Store(c.key.name).Signer(c.key.algorithm), data));
        EXPECT_EQ(VerifyWith(*verifier, Join(c.algorithm, inner), data), 1);
        // The certificate's key is the fixture key.
        std::unique_ptr<cryptoKEX> plain = NewPublicKeyVerifier(c.key.algorithm, Blob(c.key));
        // Equals gives 1 for the certificate-based verifier against the plain one built from the
        // same key's blob.
        EXPECT_EQ(verifier->Equals(*plain), 1);
    }
}

TEST(HostKey, Equality) {
    // Equals gives 1 for the same key in either order, however each side was made. It gives 0 for
    // different keys, different types or an object without a key.
    for (const KeyFixture& k : kKeys) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<cryptoKEX> a = NewPublicKeyVerifier(k.algorithm, Blob(k));
        std::unique_ptr<cryptoKEX> b = Store(k.name).Signer(k.algorithm);
        EXPECT_EQ(a->Equals(*b), 1);
        EXPECT_EQ(b->Equals(*a), 1);
    }
    std::unique_ptr<cryptoKEX> rsa1 = Store("rsa1024").Signer("ssh-rsa");
    std::unique_ptr<cryptoKEX> rsa2 = Store("rsa2048").Signer("ssh-rsa");
    std::unique_ptr<cryptoKEX> dsa = Store("dsa1024").Signer("ssh-dss");
    EXPECT_EQ(rsa1->Equals(*rsa2), 0);
    EXPECT_EQ(rsa1->Equals(*dsa), 0);
    cryptoRSA empty;
    EXPECT_EQ(empty.Equals(*rsa1), 0);
}

TEST(HostKey, TableAndSignerSelection) {
    // Every row must be found by its own name and must create an instance without a key. Such an
    // instance refuses to sign, returning -1 and leaving the output empty.
    for (const HostKeyAlgorithm& a : HostKeyAlgorithms()) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(FindHostKeyAlgorithm(a.name), &a);
        std::unique_ptr<cryptoKEX> empty = a.create(nullptr);
        EXPECT_STREQ(empty->Name(), a.name);
        EXPECT_FALSE(empty->HasKey());
        std::vector<uint8_t> sig;
        EXPECT_EQ(empty->Sign(sig, nullptr, 0), -1);
        EXPECT_TRUE(sig.empty());
    }
    // The store signs only with the key that serves the algorithm.
    CSSHKeyPair& p384 = Store("ecdsa384");
    // A store holding only a P-384 key advertises just that algorithm and returns nullptr for
    // every other name.
    EXPECT_EQ(p384.HostKeyAlgorithmList(), "ecdsa-sha2-nistp384");
    EXPECT_NE(p384.Signer("ecdsa-sha2-nistp384"), nullptr);
    EXPECT_EQ(p384.Signer("ecdsa-sha2-nistp256"), nullptr);
    EXPECT_EQ(p384.Signer("ssh-rsa"), nullptr);
    EXPECT_EQ(p384.Signer("unknown"), nullptr);
}

}  // namespace
}  // namespace qv
