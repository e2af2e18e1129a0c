#include "crypto/Mac.h"

#include <gtest/gtest.h>

#include "CryptoTestUtil.h"

namespace qv {
namespace {

using test::Hex;
using test::Unhex;

struct HmacVector {
    const char* source;
    const char* mac;
    std::string key;
    std::string data;
    const char* expected;
};

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

// RFC 2202 (HMAC-MD5, HMAC-SHA-1) and RFC 4231 (HMAC-SHA-256/512) test cases
// 1-3. Compute takes the sequence number as the first four bytes of the MAC
// input, so each message is split into its first four bytes (big-endian) and
// the rest. Keys shorter than the MAC's key length are zero-padded, which
// HMAC treats exactly as the short key.
const HmacVector kVectors[] = {
    {"RFC 2202 1", "hmac-md5", Repeat('\x0b', 16), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {"RFC 2202 2", "hmac-md5", "Jefe", "what do ya want for nothing?",
     "750c783e6ab0b503eaa86e310a5db738"},
    {"RFC 2202 3", "hmac-md5", Repeat('\xaa', 16), Repeat('\xdd', 50),
     "56be34521d144c88dbb8c733f0e8b3f6"},
    {"RFC 2202 1", "hmac-sha1", Repeat('\x0b', 20), "Hi There",
     "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"RFC 2202 2", "hmac-sha1", "Jefe", "what do ya want for nothing?",
     "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"RFC 2202 3", "hmac-sha1", Repeat('\xaa', 20), Repeat('\xdd', 50),
     "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {"RFC 4231 1", "hmac-sha2-256", Repeat('\x0b', 20), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"RFC 4231 2", "hmac-sha2-256", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"RFC 4231 3", "hmac-sha2-256", Repeat('\xaa', 20), Repeat('\xdd', 50),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"RFC 4231 1", "hmac-sha2-512", Repeat('\x0b', 20), "Hi There",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
     "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
    {"RFC 4231 2", "hmac-sha2-512", "Jefe", "what do ya want for nothing?",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
     "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    {"RFC 4231 3", "hmac-sha2-512", Repeat('\xaa', 20), Repeat('\xdd', 50),
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
     "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
};

std::string Compute(cryptoMAC& mac, const std::string& message) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(message[i])); };
    uint32_t sequence = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    const uint8_t* out = mac.Compute(sequence, reinterpret_cast<const uint8_t*>(message.data()) + 4,
                                     message.size() - 4);
    return out ? Hex(out, mac.MacLength()) : "(null)";
}

TEST(Mac, PublishedVectors) {
    for (const HmacVector& v : kVectors) {
        SCOPED_TRACE(std::string(v.source) + " " + v.mac);
        std::unique_ptr<cryptoMAC> mac = NewMac(v.mac);
        ASSERT_NE(mac, nullptr);
        std::string key = v.key;
        key.resize(mac->KeyLength(), '\0');
        mac->SetKey(reinterpret_cast<const uint8_t*>(key.data()));
        EXPECT_EQ(Compute(*mac, v.data), v.expected);
        // The keyed context is reused: a second packet gives the same answer.
        EXPECT_EQ(Compute(*mac, v.data), v.expected);
    }
}

TEST(Mac, Sha1_96IsTheFirstTwelveBytesOfSha1) {
    cryptoSHA1 full;
    cryptoSHA1_96 cut;
    EXPECT_EQ(cut.KeyLength(), 20u);
    EXPECT_EQ(cut.MacLength(), 12u);
    std::vector<uint8_t> key(20, 0x33), data(100, 0x77);
    full.SetKey(key.data());
    cut.SetKey(key.data());
    const uint8_t* a = full.Compute(7, data.data(), data.size());
    std::string fullHex = Hex(a, 20);
    const uint8_t* b = cut.Compute(7, data.data(), data.size());
    EXPECT_EQ(Hex(b, 12), fullHex.substr(0, 24));
}

TEST(Mac, NothingWithoutKey) {
    std::vector<uint8_t> data(16, 1), key(64, 2);
    for (const MacAlgorithm& a : MacAlgorithms()) {
        SCOPED_TRACE(a.name);
        std::unique_ptr<cryptoMAC> mac = NewMac(a.name);
        ASSERT_NE(mac, nullptr);
        EXPECT_EQ(mac->KeyLength(), a.keySize);
        EXPECT_EQ(mac->MacLength(), a.macSize);
        EXPECT_EQ(mac->Compute(0, data.data(), data.size()), nullptr);
        mac->SetKey(key.data());
        if (a.macSize) {
            EXPECT_NE(mac->Compute(0, data.data(), data.size()), nullptr);
            mac->SetKey(nullptr);
            EXPECT_EQ(mac->Compute(0, data.data(), data.size()), nullptr);
        } else {
            EXPECT_EQ(mac->Compute(0, data.data(), data.size()), nullptr);
        }
    }
    EXPECT_EQ(NewMac("hmac-sha2-256-etm@openssh.com"), nullptr);
}

TEST(Mac, SequenceNumberIsPartOfTheMac) {
    cryptoSHA2_256 mac;
    std::vector<uint8_t> key(32, 9), data(48, 4);
    mac.SetKey(key.data());
    std::string first = Hex(mac.Compute(1, data.data(), data.size()), 32);
    std::string second = Hex(mac.Compute(2, data.data(), data.size()), 32);
    EXPECT_NE(first, second);
    EXPECT_EQ(first, Hex(mac.Compute(1, data.data(), data.size()), 32));
}

}  // namespace
}  // namespace qv
