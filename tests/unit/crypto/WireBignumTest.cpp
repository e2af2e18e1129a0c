#include "crypto/WireBignum.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "CryptoTestUtil.h"
#include "crypto/CryptoHandles.h"

namespace qv {
namespace {

using test::Hex;
using test::Unhex;

BnPtr Number(const char* hex, bool negative = false) {
    BIGNUM* n = nullptr;
    Crypto().BN_hex2bn(&n, hex);
    BN_set_negative(n, negative ? 1 : 0);
    return BnPtr(n);
}

TEST(WireBignum, MpintEncodings) {
    struct Case {
        const char* hex;
        bool negative;
        const char* wire;
    } cases[] = {
        {"0", false, "00000000"},
        {"7F", false, "000000017f"},
        {"80", false, "000000020080"},
        {"FF", false, "0000000200ff"},
        {"0100", false, "000000020100"},
        // RFC 4251 section 5 examples.
        {"9A378F9B2E332A7", false, "0000000809a378f9b2e332a7"},
        {"1234", true, "00000002edcc"},
        {"DEADBEEF", true, "00000005ff21524111"},
        // Negative numbers in their shortest two's-complement form.
        {"1", true, "00000001ff"},
        {"80", true, "0000000180"},
        {"81", true, "00000002ff7f"},
        {"100", true, "00000002ff00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.negative ? "-" : "") + c.hex);
        PacketBuffer b;
        PutBignum2(b, Number(c.hex, c.negative).get());
        EXPECT_EQ(Hex(b), c.wire);
    }
}

TEST(WireBignum, MpintReadBack) {
    const CryptoTable& c = Crypto();
    for (const char* hex : {"1", "7F", "80", "FFFF", "9A378F9B2E332A7"}) {
        SCOPED_TRACE(hex);
        BnPtr in = Number(hex);
        PacketBuffer b;
        PutBignum2(b, in.get());
        uint32_t written = b.Length() - 4;
        BnPtr out(c.BN_new());
        EXPECT_EQ(GetBignum2(b, out.get()), written);
        EXPECT_EQ(c.BN_cmp(in.get(), out.get()), 0);
        EXPECT_TRUE(b.Ok());
        EXPECT_EQ(b.Length(), 0u);
    }

    // The empty string is zero length and leaves the number alone.
    BnPtr n = Number("1234");
    PacketBuffer empty;
    empty.PutInt(0);
    EXPECT_EQ(GetBignum2(empty, n.get()), 0u);
    EXPECT_EQ(Hex(empty), "");
    EXPECT_EQ(c.BN_cmp(n.get(), Number("1234").get()), 0);

    // A string longer than the data: nothing read, the buffer is marked failed.
    PacketBuffer truncated;
    truncated.PutBytes(Unhex("00000010 0102").data(), 6);
    EXPECT_EQ(GetBignum2(truncated, n.get()), 0u);
    EXPECT_FALSE(truncated.Ok());
    EXPECT_EQ(c.BN_cmp(n.get(), Number("1234").get()), 0);
}

TEST(WireBignum, EcPoints) {
    const CryptoTable& c = Crypto();
    for (int nid : {NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1}) {
        SCOPED_TRACE(nid);
        EcGroupPtr group(c.EC_GROUP_new_by_curve_name(nid));
        const EC_POINT* g = EC_GROUP_get0_generator(group.get());
        PacketBuffer b;
        ASSERT_EQ(PutECPoint(b, group.get(), g), 0);
        uint32_t length = (static_cast<uint32_t>(EC_GROUP_get_degree(group.get())) + 7) / 8 * 2 + 1;
        ASSERT_EQ(b.Length(), 4 + length);
        EXPECT_EQ(b.Data()[4], 0x04);
        EcPointPtr back(c.EC_POINT_new(group.get()));
        EXPECT_EQ(GetECPoint(b, group.get(), back.get()), 0);
        EXPECT_EQ(EC_POINT_cmp(group.get(), g, back.get(), nullptr), 0);
    }

    EcGroupPtr group(c.EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    EcPointPtr p(c.EC_POINT_new(group.get()));
    PacketBuffer good;
    PutECPoint(good, group.get(), EC_GROUP_get0_generator(group.get()));
    std::string point(reinterpret_cast<const char*>(good.Data()) + 4, good.Length() - 4);

    auto read = [&](const std::string& contents) {
        PacketBuffer b;
        b.PutString(contents);
        return GetECPoint(b, group.get(), p.get());
    };
    EXPECT_EQ(read(point), 0);
    EXPECT_EQ(read(""), -1);                        // empty
    EXPECT_EQ(read(std::string(134, '\x04')), -1);  // longer than 133
    std::string compressed = point.substr(0, 33);
    compressed[0] = 0x02;
    EXPECT_EQ(read(compressed), -1);  // not uncompressed
    std::string offCurve = point;
    offCurve[64] ^= 1;
    EXPECT_EQ(read(offCurve), -1);  // not on the curve
    PacketBuffer missing;
    EXPECT_EQ(GetECPoint(missing, group.get(), p.get()), -1);
}

}  // namespace
}  // namespace qv
