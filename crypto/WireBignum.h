// SSH wire forms of big numbers and EC points (RFC 4251 section 5 mpint,
// RFC 5656 section 3.1 point strings) on a PacketBuffer.
#pragma once

#include <cstdint>

#include "crypto/CryptoTable.h"
#include "wire/PacketBuffer.h"

namespace qv {

// Longest EC point string accepted or written: 0x04 and two 66-byte
// coordinates (P-521).
inline constexpr uint32_t kMaxECPoint = 133;

// Reads an mpint string into n as an unsigned big-endian magnitude and returns
// the string's length. An empty string, or one the buffer cannot supply
// (the buffer is then marked failed), leaves n unchanged and gives 0.
uint32_t GetBignum2(PacketBuffer& buffer, BIGNUM* n);

// Writes n as an mpint: the minimal two's-complement form, so a positive
// number gets a leading zero byte exactly when its top bit is set, and zero is
// the empty string.
void PutBignum2(PacketBuffer& buffer, const BIGNUM* n);

// Reads a point string (1 to 133 bytes, first byte 0x04) into point of group.
// Returns 0, or -1 for a missing string, a bad length or form, or a point the
// library refuses (not on the curve).
int GetECPoint(PacketBuffer& buffer, const EC_GROUP* group, EC_POINT* point);

// Writes point uncompressed as a string. Returns 0, or -1 when the encoding
// would exceed 133 bytes (nothing written). A point the library cannot encode
// at all is written as an empty string.
int PutECPoint(PacketBuffer& buffer, const EC_GROUP* group, const EC_POINT* point);

}  // namespace qv
