#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "CryptoTestUtil.h"
#include "crypto/SSHKeyPair.h"

namespace qv {
namespace {

using test::DataFile;
using test::Hex;
using test::TempDir;

struct Fixture {
    const char* name;
    int type;
    const char* algorithm;
    int bits;
};

const Fixture kFixtures[] = {
    {"rsa1024", kKeyRSA, "ssh-rsa", 1024},
    {"rsa2048", kKeyRSA, "ssh-rsa", 2048},
    {"dsa1024", kKeyDSA, "ssh-dss", 1024},
    {"ecdsa256", kKeyEC, "ecdsa-sha2-nistp256", 256},
    {"ecdsa384", kKeyEC, "ecdsa-sha2-nistp384", 384},
    {"ecdsa521", kKeyEC, "ecdsa-sha2-nistp521", 521},
};

std::string Pem(const char* name) {
    return DataFile(std::string(name) + ".pem");
}

// "<type> <base64>" of an OpenSSH public key line (the comment dropped).
std::string KeyLine(const std::string& text) {
    std::istringstream in(text);
    std::string type, blob;
    in >> type >> blob;
    return type + " " + blob;
}

std::string MD5Fingerprint(const CSSHKeyPair& store, int type) {
    std::vector<uint8_t> digest;
    EXPECT_EQ(store.FingerprintBytes(type, std::nullopt, digest), 0);
    std::string text = "MD5";
    for (uint8_t b : digest) text += ":" + Hex(&b, 1);
    return text;
}

std::string Blob(const CSSHKeyPair& store, int type) {
    std::vector<uint8_t> blob;
    EXPECT_EQ(store.PublicBlobBytes(type, blob), 0);
    return Hex(blob);
}

TEST(KeyPair, LoadsKeysMadeBySshKeygen) {
    std::map<std::string, std::string> fingerprints;
    {
        std::ifstream in(DataFile("fingerprints.txt"));
        std::string name, fp;
        while (in >> name >> fp) fingerprints[name] = fp;
    }
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        CSSHKeyPair store;
        ASSERT_EQ(store.Load(Pem(f.name), std::nullopt), 0);
        EXPECT_TRUE(store.HasKey(f.type));
        int16_t bits = 0;
        EXPECT_EQ(store.GetBits(f.type, bits), 0);
        EXPECT_EQ(bits, f.bits);
        EXPECT_EQ(store.HostKeyAlgorithmList(), f.algorithm);

        std::string line;
        ASSERT_EQ(store.PublicKeyOpenSSH(f.type, line), 0);
        EXPECT_EQ(line, KeyLine(test::ReadFile(DataFile(std::string(f.name) + ".pub"))));
        EXPECT_EQ(MD5Fingerprint(store, f.type), fingerprints[f.name]);

        std::vector<uint8_t> sha1, blob;
        ASSERT_EQ(store.FingerprintBytes(f.type, kFingerprintSHA1, sha1), 0);
        ASSERT_EQ(store.PublicBlobBytes(f.type, blob), 0);
        uint8_t expected[kMaxDigestLength];
        ASSERT_EQ(ComputeDigest(DigestKind::kSHA1, blob.data(), blob.size(), expected), 20u);
        EXPECT_EQ(Hex(sha1), Hex(expected, 20));
        std::string text;
        ASSERT_EQ(store.FingerprintText(f.type, 7, text), 0);  // unknown kinds mean MD5
        EXPECT_EQ(text.size(), 16u);
    }
}

TEST(KeyPair, GeneratedKeysSavedAndReadBySshKeygen) {
    if (!test::HaveProgram("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
    TempDir dir;
    struct Case {
        int type;
        int bits;
        const char* password;
    } cases[] = {
        {kKeyRSA, 1024, nullptr},           {kKeyDSA, 1024, "four"}, {kKeyEC, 256, nullptr},
        {kKeyEC, 384, "a longer password"}, {kKeyEC, 521, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.bits));
        CSSHKeyPair store;
        ASSERT_EQ(store.Generate(c.type, c.bits), 0);
        std::string file = dir.File("key" + std::to_string(c.type) + "-" + std::to_string(c.bits));
        std::optional<std::string> password;
        if (c.password) password = c.password;
        ASSERT_EQ(store.Save(c.type, file, password), 0);

        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string pem = test::ReadFile(file);
        EXPECT_EQ(pem.find("ENCRYPTED") != std::string::npos, c.password != nullptr);
        if (c.password) {
            EXPECT_NE(pem.find("DEK-Info: AES-128-CBC,"), std::string::npos);
        }

        std::string line, out;
        ASSERT_EQ(store.PublicKeyOpenSSH(c.type, line), 0);
        std::string pass = c.password ? c.password : "";
        ASSERT_EQ(test::Run("ssh-keygen -y -P '" + pass + "' -f " + file + " 2>/dev/null", &out),
                  0);
        EXPECT_EQ(KeyLine(out), line);
        test::WriteFile(file + ".pub", out, 0644);
        ASSERT_EQ(test::Run("ssh-keygen -l -E md5 -f " + file + ".pub", &out), 0);
        std::istringstream fields(out);
        std::string size, fingerprint;
        fields >> size >> fingerprint;
        EXPECT_EQ(fingerprint, MD5Fingerprint(store, c.type));
        EXPECT_EQ(size, std::to_string(c.bits));
    }
}

TEST(KeyPair, LoadsKeysGeneratedBySshKeygenNow) {
    if (!test::HaveProgram("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
    TempDir dir;
    struct Case {
        const char* args;
        int type;
    } cases[] = {
        {"-t ecdsa -b 384 -m PEM", kKeyEC},
        {"-t rsa -b 1024 -m PKCS8", kKeyRSA},
        {"-t ecdsa -b 256 -m PKCS8 -N secret-words", kKeyEC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string file = dir.File("k");
        std::remove(file.c_str());
        std::remove((file + ".pub").c_str());
        std::string args = c.args;
        if (args.find("-N") == std::string::npos) args += " -N ''";
        ASSERT_EQ(test::Run("ssh-keygen -q -C x " + args + " -f " + file), 0);
        CSSHKeyPair store;
        std::optional<std::string> password;
        if (args.find("secret-words") != std::string::npos) password = "secret-words";
        ASSERT_EQ(store.Load(file, password), 0);
        std::string line;
        ASSERT_EQ(store.PublicKeyOpenSSH(c.type, line), 0);
        EXPECT_EQ(line, KeyLine(test::ReadFile(file + ".pub")));
    }
}

TEST(KeyPair, GenerationRules) {
    CSSHKeyPair store;
    EXPECT_EQ(store.Generate(kKeyEC, std::nullopt), kErrGenerateKey);  // 1024 is no curve
    EXPECT_FALSE(store.HasKey(kKeyEC));
    EXPECT_EQ(store.Generate(kKeyEC, 300), kErrGenerateKey);
    ASSERT_EQ(store.Generate(kKeyEC, 521), 0);
    EXPECT_EQ(store.EcCurveId(), NID_secp521r1);
    int16_t bits = 0;
    EXPECT_EQ(store.GetBits(kKeyEC, bits), 0);
    EXPECT_EQ(bits, 521);
    EXPECT_EQ(store.HostKeyAlgorithmList(), "ecdsa-sha2-nistp521");

    ASSERT_EQ(store.Generate(kKeyRSA, std::nullopt), 0);
    std::string ssh1;
    ASSERT_EQ(store.PublicKeySSH1(ssh1), 0);
    EXPECT_EQ(ssh1.substr(0, 8), "1024 35 ");  // public exponent 35
    EXPECT_EQ(store.HostKeyAlgorithmList(), "ssh-rsa,ecdsa-sha2-nistp521");

    // A failed generation leaves no key of that type.
    EXPECT_EQ(store.Generate(kKeyRSA, 16), kErrGenerateKey);
    EXPECT_FALSE(store.HasKey(kKeyRSA));
    EXPECT_EQ(store.Generate(3, 1024), kErrKeyType);
    EXPECT_EQ(store.GetBits(3, bits), kErrNoKeys);

    CSSHKeyPair fresh;
    EXPECT_FALSE(fresh.HasAnyKey());
    EXPECT_EQ(fresh.GetBits(kKeyRSA, bits), 0);
    EXPECT_EQ(bits, 1024);
    EXPECT_EQ(fresh.PublicKeySSH1(ssh1), kErrKeyType);
    std::vector<uint8_t> v;
    EXPECT_EQ(fresh.PublicBlobBytes(kKeyDSA, v), kErrNoKeys);
    EXPECT_EQ(fresh.FingerprintBytes(kKeyDSA, std::nullopt, v), kErrNoKeys);
    EXPECT_EQ(fresh.ExportPrivateBytes(kKeyEC, v), kErrNoKeys);
    EXPECT_EQ(fresh.PublicKeySSH2(kKeyEC, ssh1), kErrKeyType);
    EXPECT_EQ(fresh.PublicKeyOpenSSH(kKeyEC, ssh1), kErrKeyType);
    EXPECT_EQ(fresh.HostKeyAlgorithmList(), "");
}

TEST(KeyPair, DsaGenerationSignsWithTheSshForm) {
    CSSHKeyPair store;
    ASSERT_EQ(store.Generate(kKeyDSA, 1024), 0);
    int16_t bits = 0;
    store.GetBits(kKeyDSA, bits);
    EXPECT_EQ(bits, 1024);
    std::unique_ptr<cryptoKEX> signer = store.Signer("ssh-dss");
    ASSERT_NE(signer, nullptr);
    std::vector<uint8_t> sig;
    ASSERT_EQ(signer->Sign(sig, reinterpret_cast<const uint8_t*>("H"), 1), 0);
    EXPECT_EQ(sig.size(), 4 + 7 + 4 + 40u);
    EXPECT_EQ(signer->Verify(sig.data(), sig.size(), reinterpret_cast<const uint8_t*>("H"), 1), 1);
}

TEST(KeyPair, SaveAndLoadErrors) {
    TempDir dir;
    CSSHKeyPair store;
    ASSERT_EQ(store.Load(Pem("ecdsa256"), std::nullopt), 0);
    const std::string file = dir.File("key");

    EXPECT_EQ(store.Save(kKeyEC, file, std::string("abc")), kErrPasswordTooShort);
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << "nothing written";
    EXPECT_EQ(store.Save(kKeyRSA, file, std::nullopt), kErrWriteKey);  // no RSA key
    EXPECT_EQ(store.Save(5, file, std::nullopt), kErrKeyType);
    EXPECT_EQ(store.Save(kKeyEC, dir.File("missing/key"), std::nullopt), kErrCreateFile);

    // An existing file with a wider mode is narrowed to 0600.
    test::WriteFile(file, "old", 0644);
    ASSERT_EQ(store.Save(kKeyEC, file, std::string("abcd")), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    CSSHKeyPair other;
    EXPECT_EQ(other.Load(file, std::string("abcd")), 0);
    EXPECT_EQ(Blob(other, kKeyEC), Blob(store, kKeyEC));
    CSSHKeyPair wrong;
    EXPECT_EQ(wrong.Load(file, std::string("abce")), kErrImportKey);
    EXPECT_EQ(wrong.Load(file, std::nullopt), kErrImportKey);
    EXPECT_FALSE(wrong.HasAnyKey());

    test::WriteFile(dir.File("garbage"), "-----BEGIN RSA PRIVATE KEY-----\nnope\n", 0600);
    EXPECT_EQ(wrong.Load(dir.File("garbage"), std::nullopt), kErrImportKey);
    EXPECT_EQ(wrong.Load(dir.File("absent"), std::nullopt), kErrOpenKeyFile);
    EXPECT_EQ(wrong.Load("", std::nullopt), kErrOpenKeyFile);
    EXPECT_EQ(wrong.Load(Pem("ed25519-pkcs8"), std::nullopt), kErrKeyFormat);
    EXPECT_FALSE(wrong.HasAnyKey());

    // A failed load keeps what was loaded before.
    EXPECT_EQ(store.Load(dir.File("garbage"), std::nullopt), kErrImportKey);
    EXPECT_TRUE(store.HasKey(kKeyEC));

    // PKCS #8, encrypted.
    CSSHKeyPair pkcs8;
    EXPECT_EQ(pkcs8.Load(Pem("rsa1024-pkcs8-encrypted"), std::string("fixture-pass")), 0);
    CSSHKeyPair traditional;
    ASSERT_EQ(traditional.Load(Pem("rsa1024"), std::nullopt), 0);
    EXPECT_EQ(Blob(pkcs8, kKeyRSA), Blob(traditional, kKeyRSA));
    EXPECT_EQ(CSSHKeyPair().Load(Pem("rsa1024-pkcs8-encrypted"), std::nullopt), kErrImportKey);
}

TEST(KeyPair, CurveRecoveredFromExplicitParameters) {
    CSSHKeyPair named, explicitKey;
    ASSERT_EQ(named.Load(Pem("ecdsa384"), std::nullopt), 0);
    ASSERT_EQ(explicitKey.Load(Pem("ecdsa384-explicit"), std::nullopt), 0);
    EXPECT_EQ(explicitKey.EcCurveId(), NID_secp384r1);
    EXPECT_EQ(Blob(explicitKey, kKeyEC), Blob(named, kKeyEC));
    EXPECT_EQ(explicitKey.HostKeyAlgorithmList(), "ecdsa-sha2-nistp384");
    std::unique_ptr<cryptoKEX> signer = explicitKey.Signer("ecdsa-sha2-nistp384");
    ASSERT_NE(signer, nullptr);
    std::vector<uint8_t> sig;
    ASSERT_EQ(signer->Sign(sig, reinterpret_cast<const uint8_t*>("x"), 1), 0);
    EXPECT_EQ(named.Signer("ecdsa-sha2-nistp384")
                  ->Verify(sig.data(), sig.size(), reinterpret_cast<const uint8_t*>("x"), 1),
              1);

    // The key is now on the named curve: saved again, it is as short as the
    // file ssh-keygen wrote for the same key.
    TempDir dir;
    ASSERT_EQ(explicitKey.Save(kKeyEC, dir.File("named"), std::nullopt), 0);
    EXPECT_EQ(test::ReadFile(dir.File("named")).size(), test::ReadFile(Pem("ecdsa384")).size());

    // A curve that is none of the three is kept but never offered.
    CSSHKeyPair unknown;
    ASSERT_EQ(unknown.Load(Pem("secp256k1-explicit"), std::nullopt), 0);
    EXPECT_TRUE(unknown.HasKey(kKeyEC));
    EXPECT_EQ(unknown.EcCurveId(), -1);
    EXPECT_EQ(unknown.HostKeyAlgorithmList(), "");
    EXPECT_EQ(unknown.Signer("ecdsa-sha2-nistp256"), nullptr);
    std::string line;
    EXPECT_EQ(unknown.PublicKeyOpenSSH(kKeyEC, line), kErrKeyType);
}

TEST(KeyPair, PrivateExportRoundTrip) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        CSSHKeyPair store;
        ASSERT_EQ(store.Load(Pem(f.name), std::nullopt), 0);
        std::vector<uint8_t> data;
        ASSERT_EQ(store.ExportPrivateBytes(f.type, data), 0);
        PacketBuffer b;
        b.PutBytes(data.data(), data.size());
        EXPECT_EQ(b.GetStringView(), f.algorithm);

        CSSHKeyPair copy;
        ASSERT_EQ(copy.ImportPrivateBytes(f.type, data), 0);
        EXPECT_EQ(Blob(copy, f.type), Blob(store, f.type));
        int16_t bits = 0;
        copy.GetBits(f.type, bits);
        EXPECT_EQ(bits, f.bits);
        // The imported private key signs.
        std::vector<uint8_t> sig;
        ASSERT_EQ(copy.Signer(f.algorithm)->Sign(sig, data.data(), 10), 0);
        EXPECT_EQ(store.Signer(f.algorithm)->Verify(sig.data(), sig.size(), data.data(), 10), 1);

        std::string text;
        ASSERT_EQ(store.ExportPrivateText(f.type, text), 0);
        EXPECT_EQ(text, std::string(data.begin(), data.end()));
        CSSHKeyPair fromText;
        EXPECT_EQ(fromText.ImportPrivateText(f.type, text), 0);
        EXPECT_EQ(Blob(fromText, f.type), Blob(store, f.type));

        // Type, name and length are checked.
        int otherType = (f.type + 1) % 3;
        if (otherType != kKeyEC) {
            EXPECT_EQ(CSSHKeyPair().ImportPrivateBytes(otherType, data), kErrKeyType);
        }
        std::vector<uint8_t> cut(data.begin(), data.begin() + 3);
        EXPECT_EQ(CSSHKeyPair().ImportPrivateBytes(f.type, cut), kErrKeyType);
        std::vector<uint8_t> half(data.begin(), data.begin() + data.size() / 2);
        EXPECT_EQ(CSSHKeyPair().ImportPrivateBytes(f.type, half), kErrKeyType);
        EXPECT_EQ(CSSHKeyPair().ImportPrivateBytes(7, data), kErrKeyType);
    }

    // EC: the curve identifier and the point are checked.
    CSSHKeyPair store;
    ASSERT_EQ(store.Load(Pem("ecdsa256"), std::nullopt), 0);
    PacketBuffer e;
    ASSERT_EQ(store.ExportPrivate(kKeyEC, e), 0);
    std::string name(e.GetStringView()), curve(e.GetStringView()), scalar(e.GetStringView()),
        point(e.GetStringView());
    auto build = [&](std::string_view c, std::string_view p) {
        PacketBuffer b;
        b.PutString(name);
        b.PutString(c);
        b.PutString(scalar);
        b.PutString(p);
        return std::vector<uint8_t>(b.Data(), b.Data() + b.Length());
    };
    EXPECT_EQ(CSSHKeyPair().ImportPrivateBytes(kKeyEC, build(curve, point)), 0);
    EXPECT_EQ(CSSHKeyPair().ImportPrivateBytes(kKeyEC, build("nistp255", point)), kErrKeyType);
    std::string bad = point;
    bad[10] ^= 1;
    EXPECT_EQ(CSSHKeyPair().ImportPrivateBytes(kKeyEC, build(curve, bad)), kErrKeyType);
}

TEST(KeyPair, PublicKeyTexts) {
    CSSHKeyPair store;
    ASSERT_EQ(store.Load(Pem("ecdsa256"), std::nullopt), 0);
    std::vector<uint8_t> blob;
    ASSERT_EQ(store.PublicBlobBytes(kKeyEC, blob), 0);
    ASSERT_EQ(blob.size(), 104u);  // 140 base64 characters: exactly two lines
    std::string base64 = Base64Encode(blob), text;
    ASSERT_EQ(store.PublicKeySSH2(kKeyEC, text), 0);
    EXPECT_EQ(text, "---- BEGIN SSH2 PUBLIC KEY ----\r\n" + base64.substr(0, 70) + "\r\n" +
                        base64.substr(70) + "\r\n---- END SSH2 PUBLIC KEY ----\r\n");

    CSSHKeyPair rsa;
    ASSERT_EQ(rsa.Load(Pem("rsa1024"), std::nullopt), 0);
    ASSERT_EQ(rsa.PublicBlobBytes(kKeyRSA, blob), 0);
    base64 = Base64Encode(blob);
    ASSERT_EQ(rsa.PublicKeySSH2(kKeyRSA, text), 0);
    std::string expected = "---- BEGIN SSH2 PUBLIC KEY ----\r\n";
    for (size_t i = 0; i < base64.size(); i += 70) expected += base64.substr(i, 70) + "\r\n";
    expected += "---- END SSH2 PUBLIC KEY ----\r\n";
    EXPECT_EQ(text, expected);
    EXPECT_NE(base64.size() % 70, 0u);

    std::string blobText;
    ASSERT_EQ(rsa.PublicBlobText(kKeyRSA, blobText), 0);
    EXPECT_EQ(blobText, std::string(blob.begin(), blob.end()));

    std::string ssh1;
    ASSERT_EQ(rsa.PublicKeySSH1(ssh1), 0);
    EXPECT_EQ(ssh1.substr(0, 11), "1024 65537 ");
    EXPECT_EQ(Base64Encode(std::vector<uint8_t>{'a', 'b'}), "YWI=");
}

TEST(KeyPair, StoreHoldsAllThreeTypes) {
    CSSHKeyPair store;
    ASSERT_EQ(store.Load(Pem("ecdsa384"), std::nullopt), 0);
    ASSERT_EQ(store.Load(Pem("dsa1024"), std::nullopt), 0);
    ASSERT_EQ(store.Load(Pem("rsa2048"), std::nullopt), 0);
    EXPECT_EQ(store.HostKeyAlgorithmList(), "ssh-rsa,ssh-dss,ecdsa-sha2-nistp384");
    for (const char* a : {"ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp384"}) {
        std::unique_ptr<cryptoKEX> s = store.Signer(a);
        ASSERT_NE(s, nullptr) << a;
        EXPECT_STREQ(s->Name(), a);
    }
    // A signer keeps its key alive when the store replaces it.
    std::unique_ptr<cryptoKEX> s = store.Signer("ssh-rsa");
    ASSERT_EQ(store.Load(Pem("rsa1024"), std::nullopt), 0);
    std::vector<uint8_t> sig;
    EXPECT_EQ(s->Sign(sig, reinterpret_cast<const uint8_t*>("x"), 1), 0);
    store.FreeKeys();
    EXPECT_FALSE(store.HasAnyKey());
    EXPECT_EQ(s->Verify(sig.data(), sig.size(), reinterpret_cast<const uint8_t*>("x"), 1), 1);

    // Reference counting of the store.
    auto* counted = new CSSHKeyPair;
    EXPECT_EQ(counted->AddRef(), 2);
    EXPECT_EQ(counted->Release(), 1);
    EXPECT_EQ(counted->Release(), 0);
}

}  // namespace
}  // namespace qv
