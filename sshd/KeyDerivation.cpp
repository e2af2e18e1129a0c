/*
 * Derives SSH transport keys and keeps key material in buffers that are wiped when they are
 * replaced, resized or destroyed. KeyDeriver encodes K and H once as a prefix. Each call then
 * hashes that prefix with a letter and the session id, and keeps hashing the prefix with the
 * output so far until enough bytes exist.
 */
#include "sshd/KeyDerivation.h"

#include <algorithm>
#include <cstring>

#include "crypto/WireBignum.h"
#include "wire/PacketBuffer.h"

namespace qv {

SecureBlock& SecureBlock::operator=(SecureBlock&& o) noexcept {
    if (this != &o) {
        SecureWipe(bytes_.data(), bytes_.size());
        bytes_ = std::move(o.bytes_);
    }
    return *this;
}

SecureBlock::~SecureBlock() {
    SecureWipe(bytes_.data(), bytes_.size());
}

// Copies the first min(n, size) bytes into a zeroed block and wipes the old storage before
// swapping, so shrinking also erases the cut-off tail.
void SecureBlock::resize(size_t n) {
    std::vector<uint8_t> fresh(n, 0);
    std::memcpy(fresh.data(), bytes_.data(), std::min(n, bytes_.size()));
    SecureWipe(bytes_.data(), bytes_.size());
    bytes_.swap(fresh);
}

// Only a pointer to sessionId is kept, not a copy, so its bytes must stay alive for as long as the
// deriver is used.
KeyDeriver::KeyDeriver(DigestKind digest, const BIGNUM* k, const uint8_t* h, size_t hLength,
                       const uint8_t* sessionId, size_t sessionIdLength)
    : digest_(digest), sessionId_(sessionId), sessionIdLength_(sessionIdLength) {
    PacketBuffer b;
    PutBignum2(b, k);
    b.PutBytes(h, hLength);
    prefix_.assign(b.Data(), b.Data() + b.Length());
}

KeyDeriver::~KeyDeriver() {
    SecureWipe(prefix_.data(), prefix_.size());
}

SecureBlock KeyDeriver::operator()(char letter, size_t length) const {
    const size_t hashLength = DigestLength(digest_);
    // The hashLength spare bytes let the last hash write in full past length; for example, SHA-1
    // (20 bytes) with length 300 gives a 320-byte block, fifteen rounds fill exactly 300, and
    // resize trims to 300.
    SecureBlock out(std::max(length, kMinBlock) + hashLength);
    size_t have = 0;
    {
        cryptoHash hash(digest_);
        const uint8_t x = static_cast<uint8_t>(letter);
        hash.Update(prefix_.data(), prefix_.size());
        hash.Update(&x, 1);
        hash.Update(sessionId_, sessionIdLength_);
        have = hash.Final(out.data());
    }
    while (have != 0 && have < length) {
        cryptoHash hash(digest_);
        hash.Update(prefix_.data(), prefix_.size());
        hash.Update(out.data(), have);
        size_t n = hash.Final(out.data() + have);
        // A failed Final (0 bytes) ends the loop, and the zeroed rest of the block stays zero.
        if (n == 0) break;
        have += n;
    }
    out.resize(std::max(length, kMinBlock));
    return out;
}

}  // namespace qv
