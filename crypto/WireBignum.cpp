#include "crypto/WireBignum.h"

#include <vector>

namespace qv {

uint32_t GetBignum2(PacketBuffer& buffer, BIGNUM* n) {
    std::string_view s = buffer.GetStringView();
    if (s.empty()) return 0;
    Crypto().BN_bin2bn(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()), n);
    return static_cast<uint32_t>(s.size());
}

void PutBignum2(PacketBuffer& buffer, const BIGNUM* n) {
    const CryptoTable& c = Crypto();
    int bits = c.BN_num_bits(n);
    size_t m = (static_cast<size_t>(bits) + 7) / 8;
    if (m == 0) {
        buffer.PutInt(0);
        return;
    }
    // Byte 0 is room for a sign byte; the magnitude goes to bytes 1..m.
    std::vector<uint8_t> scratch(m + 1, 0);
    c.BN_bn2bin(n, scratch.data() + 1);
    bool negative = c.BN_is_negative(n) != 0;
    if (negative) {
        // Two's complement of bytes 0..m: invert, then add one from the end.
        for (uint8_t& b : scratch) b = static_cast<uint8_t>(~b);
        for (size_t i = m + 1; i-- > 0 && ++scratch[i] == 0;) {
        }
    }
    // The sign byte is needed when byte 1 alone would read with the wrong
    // sign: top bit set for a positive number, clear for a negative one.
    bool topBit = (scratch[1] & 0x80) != 0;
    size_t lead = (negative ? !topBit : topBit) ? 1 : 0;
    buffer.PutString(scratch.data() + 1 - lead, m + lead);
    SecureWipe(scratch.data(), scratch.size());
}

int GetECPoint(PacketBuffer& buffer, const EC_GROUP* group, EC_POINT* point) {
    std::string_view s = buffer.GetStringView();
    if (s.empty() || s.size() > kMaxECPoint || static_cast<uint8_t>(s[0]) != 0x04) return -1;
    if (Crypto().EC_POINT_oct2point(group, point, reinterpret_cast<const uint8_t*>(s.data()),
                                    s.size(), nullptr) != 1)
        return -1;
    return 0;
}

int PutECPoint(PacketBuffer& buffer, const EC_GROUP* group, const EC_POINT* point) {
    const CryptoTable& c = Crypto();
    size_t n =
        c.EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
    if (n > kMaxECPoint) return -1;
    uint8_t scratch[kMaxECPoint];
    if (n)
        n = c.EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, scratch, n, nullptr);
    buffer.PutString(scratch, n);
    return 0;
}

}  // namespace qv
