/*
 * Checks the key agreement methods. The two Diffie-Hellman groups are compared with the standard
 * primes, and the range check on peer values is tested. Full agreements must give both instances
 * the same secret, and ECDH must reach one secret on each NIST curve while refusing invalid
 * points. Each KeyAgreement is driven in the order an exchange needs: GenerateKey, then
 * PutServerValue and ReadClientValue, then ComputeSharedSecret, with PutClientValue writing back
 * the peer value read. The last test covers the algorithm table and the digest helpers.
 */
#include "crypto/KeyExchange.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "CryptoTestUtil.h"
#include "crypto/HostKey.h"
#include "crypto/WireBignum.h"

namespace qv {
namespace {

using test::Hex;

BnPtr Copy(const BIGNUM* n) {
    // An owned copy that can be modified, or compared after the group's own value changes.
    return BnPtr(BN_dup(n));
}

TEST(KeyExchange, GroupsAreTheRfcPrimesWithGeneratorTwo) {
    cryptoDHGroup1 g1;
    cryptoDHGroup14 g14;
    BnPtr rfc2409(BN_get_rfc2409_prime_1024(nullptr)), rfc3526(BN_get_rfc3526_prime_2048(nullptr));
    ASSERT_NE(g1.P(), nullptr);
    ASSERT_NE(g14.P(), nullptr);
    EXPECT_EQ(BN_cmp(g1.P(), rfc2409.get()), 0);
    EXPECT_EQ(BN_cmp(g14.P(), rfc3526.get()), 0);
    // Both groups use generator 2.
    EXPECT_TRUE(BN_is_word(g1.G(), 2));
    EXPECT_TRUE(BN_is_word(g14.G(), 2));
    EXPECT_STREQ(g1.KexName(), "diffie-hellman-group1-sha1");
    EXPECT_STREQ(g14.KexName(), "diffie-hellman-group14-sha1");
}

TEST(KeyExchange, PublicValueCheck) {
    cryptoDHGroup14 group;
    const BIGNUM* p = group.P();
    auto word = [](unsigned long w) {
        BnPtr n(BN_new());
        BN_set_word(n.get(), w);
        return n;
    };
    auto power = [](int bit) {
        BnPtr n(BN_new());
        BN_set_bit(n.get(), bit);
        return n;
    };
    BnPtr pPlus1 = Copy(p), pMinus1 = Copy(p), negative3 = word(3);
    BN_add_word(pPlus1.get(), 1);
    BN_sub_word(pMinus1.get(), 1);
    BN_set_negative(negative3.get(), 1);
    // Only 3 and p - 1 are valid. 0, 1, 2, p and above, and negatives are refused, and so are the
    // powers of two 2^100 and 2^2047 even though they lie below p.
    struct Case {
        const char* what;
        BnPtr v;
        int valid;
    } cases[] = {
        {"0", word(0), 0},
        {"1", word(1), 0},
        {"2", word(2), 0},
        {"2^100", power(100), 0},
        {"2^2047", power(2047), 0},
        {"p", Copy(p), 0},
        {"p + 1", std::move(pPlus1), 0},
        {"2^2048", power(2048), 0},
        {"-3", std::move(negative3), 0},
        {"3", word(3), 1},
        {"p - 1", std::move(pMinus1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(group.PubIsValid(c.v.get()), c.valid);
    }
}

TEST(KeyExchange, DiffieHellmanAgreement) {
    for (const char* name : {"diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<KeyAgreement> server = NewKeyAgreement(name),
                                      client = NewKeyAgreement(name);
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(server->ExchangeHash(), DigestKind::kSHA1);
        ASSERT_EQ(server->GenerateKey(), 0);
        ASSERT_EQ(client->GenerateKey(), 0);

        // The cast relies on NewKeyAgreement returning a cryptoDH for these names.
        auto& dh = static_cast<cryptoDH&>(*server);
        EXPECT_EQ(dh.PubIsValid(dh.PublicValue()), 1);

        // Each side reads the other's value as the client's e.
        PacketBuffer e, f;
        // Both instances write with PutServerValue, so a single instance type serves for both
        // sides of the exchange.
        client->PutServerValue(e);
        server->PutServerValue(f);
        ASSERT_EQ(server->ReadClientValue(e), 0);
        ASSERT_EQ(client->ReadClientValue(f), 0);
        BnPtr k1(BN_new()), k2(BN_new());
        ASSERT_EQ(server->ComputeSharedSecret(k1.get()), 0);
        ASSERT_EQ(client->ComputeSharedSecret(k2.get()), 0);
        EXPECT_EQ(BN_cmp(k1.get(), k2.get()), 0);
        // A rough lower bound that holds for both the 1024-bit and the 2048-bit group.
        EXPECT_GT(BN_num_bits(k1.get()), 900);

        // The values go into the exchange hash as mpints.
        PacketBuffer h;
        // PutClientValue writes the e read in as an mpint, and reading it back must give the
        // client's public value.
        server->PutClientValue(h);
        BnPtr back(BN_new());
        GetBignum2(h, back.get());
        EXPECT_EQ(BN_cmp(back.get(), static_cast<cryptoDH&>(*client).PublicValue()), 0);

        // A fresh key per exchange.
        BnPtr before = Copy(dh.PublicValue());
        ASSERT_EQ(server->GenerateKey(), 0);
        EXPECT_NE(BN_cmp(before.get(), dh.PublicValue()), 0);

        // An invalid e is refused and gives no secret.
        PacketBuffer one;
        BnPtr v(BN_new());
        BN_set_word(v.get(), 1);
        PutBignum2(one, v.get());
        // The value 1 fails the range check, and ComputeSharedSecret then fails as well.
        EXPECT_EQ(server->ReadClientValue(one), -1);
        EXPECT_EQ(server->ComputeSharedSecret(k1.get()), -1);
        PacketBuffer nothing;
        // An empty buffer holds no mpint to read.
        EXPECT_EQ(server->ReadClientValue(nothing), -1);
    }
}

TEST(KeyExchange, PrivateValueSizeMustBeBelowThePrime) {
    cryptoDHGroup1 group;
    group.GenerateKey(512);  // 1024 bits: not below the 1024-bit prime
    // The argument is doubled, so no key is made and PublicValue stays nullptr; kHalfBits is a
    // size the group accepts.
    EXPECT_EQ(group.PublicValue(), nullptr);
    group.GenerateKey(cryptoDH::kHalfBits);
    ASSERT_NE(group.PublicValue(), nullptr);
    EXPECT_EQ(group.PubIsValid(group.PublicValue()), 1);
}

TEST(KeyExchange, EcdhAgreementOnEveryCurve) {
    for (const char* name : {"ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<KeyAgreement> server = NewKeyAgreement(name),
                                      client = NewKeyAgreement(name);
        ASSERT_NE(server, nullptr);
        EXPECT_STREQ(server->KexName(), name);
        const EcCurve& curve = static_cast<cryptECDH&>(*server).Curve();
        // Each curve row carries its own digest, which becomes the exchange hash.
        EXPECT_EQ(server->ExchangeHash(), curve.digest);
        ASSERT_EQ(server->GenerateKey(), 0);
        ASSERT_EQ(client->GenerateKey(), 0);
        PacketBuffer qc, qs;
        client->PutServerValue(qc);
        server->PutServerValue(qs);
        // An uncompressed point is a prefix byte plus x and y of ceil(bits/8) bytes each. P-256
        // gives 1 + 2*32 = 65 and P-521 gives 1 + 2*66 = 133, with the string's 4-byte length on
        // top.
        const uint32_t pointLength = 1 + 2 * ((curve.bits + 7) / 8);
        EXPECT_EQ(qs.Length(), 4 + pointLength);
        ASSERT_EQ(server->ReadClientValue(qc), 0);
        ASSERT_EQ(client->ReadClientValue(qs), 0);
        BnPtr k1(BN_new()), k2(BN_new());
        ASSERT_EQ(server->ComputeSharedSecret(k1.get()), 0);
        ASSERT_EQ(client->ComputeSharedSecret(k2.get()), 0);
        EXPECT_EQ(BN_cmp(k1.get(), k2.get()), 0);

        PacketBuffer echoed;
        server->PutClientValue(echoed);
        client->PutServerValue(qc);
        // The point the server echoes must equal the client's point as the client writes it.
        EXPECT_EQ(Hex(echoed), Hex(qc));

        // Points that are not valid public keys are refused.
        PacketBuffer valid;
        client->PutServerValue(valid);
        std::string point(reinterpret_cast<const char*>(valid.Data()) + 4, valid.Length() - 4);
        // The four bad forms are: the last byte flipped off the curve, x alone under a compressed
        // prefix, a lone zero byte, and an empty string.
        std::string offCurve = point, compressed = point.substr(0, 1 + (curve.bits + 7) / 8);
        offCurve.back() ^= 1;
        compressed[0] = 0x03;
        for (const std::string& bad : {offCurve, compressed, std::string(1, '\0'), std::string()}) {
            PacketBuffer b;
            b.PutString(bad);
            EXPECT_EQ(server->ReadClientValue(b), -1) << Hex(b);
            // Each refusal also clears the way to a secret, so ComputeSharedSecret fails even
            // though a valid point was read earlier.
            EXPECT_EQ(server->ComputeSharedSecret(k1.get()), -1);
        }
    }
}

TEST(KeyExchange, EcPublicKeyCheck) {
    for (const EcCurve& curve : EcCurves()) {
        SCOPED_TRACE(curve.sshCurve);
        EcGroupPtr group(EC_GROUP_new_by_curve_name(curve.nid));
        // The generator is a valid key and gives 0, while the point at infinity gives -1.
        EXPECT_EQ(ECPublicKeyIsValid(group.get(), EC_GROUP_get0_generator(group.get())), 0);
        EcPointPtr infinity(EC_POINT_new(group.get()));
        EC_POINT_set_to_infinity(group.get(), infinity.get());
        EXPECT_EQ(ECPublicKeyIsValid(group.get(), infinity.get()), -1);
        // A point whose x is small (bit length not above half the order's).
        EcPointPtr small(EC_POINT_new(group.get()));
        BnPtr k(BN_new());
        bool found = false;
        // Tries x = 1 upward until the curve has a point with that x; a key with such a small x
        // must be refused.
        for (unsigned long x = 1; x < 100 && !found; ++x) {
            BN_set_word(k.get(), x);
            found = EC_POINT_set_compressed_coordinates(group.get(), small.get(), k.get(), 0,
                                                        nullptr) == 1;
        }
        // Failed tries leave errors on the OpenSSL queue, and clearing them keeps later error-text
        // checks unaffected.
        ERR_clear_error();
        ASSERT_TRUE(found);
        EXPECT_EQ(ECPublicKeyIsValid(group.get(), small.get()), -1);
    }
    // A null group and point give -1.
    EXPECT_EQ(ECPublicKeyIsValid(nullptr, nullptr), -1);
}

TEST(KeyExchange, TableRows) {
    for (const KexAlgorithm& a : KexAlgorithms()) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(FindKexAlgorithm(a.name), &a);
        // Each row's factory must yield an instance whose name and hash match the row.
        std::unique_ptr<KeyAgreement> k = a.create();
        EXPECT_STREQ(k->KexName(), a.name);
        EXPECT_EQ(k->ExchangeHash(), a.hash);
    }
    // curve25519-sha256 has no row, so no agreement is made for it.
    EXPECT_EQ(NewKeyAgreement("curve25519-sha256"), nullptr);
    EXPECT_EQ(DigestLength(DigestKind::kSHA384), 48u);
    uint8_t out[kMaxDigestLength];
    EXPECT_EQ(ComputeDigest(DigestKind::kSHA1, "abc", 3, out), 20u);
    // 20 bytes, checked against the well-known SHA-1 digest of "abc".
    EXPECT_EQ(Hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace qv
