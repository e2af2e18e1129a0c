// Key derivation of the SSH transport (RFC 4253 section 7.2):
// K1 = HASH(K || H || letter || session_id), Kn = HASH(K || H || K1 || ... || Kn-1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/CryptoHandles.h"
#include "crypto/Digest.h"

namespace qv {

// A heap block that is wiped before it is freed.
class SecureBlock {
  public:
    SecureBlock() = default;
    explicit SecureBlock(size_t n) : bytes_(n, 0) {}
    SecureBlock(SecureBlock&& o) noexcept : bytes_(std::move(o.bytes_)) {}
    SecureBlock& operator=(SecureBlock&& o) noexcept;
    ~SecureBlock();
    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    void resize(size_t n);

  private:
    std::vector<uint8_t> bytes_;
};

class KeyDeriver {
  public:
    // k: the shared secret; h: the exchange hash; sessionId: the first one.
    KeyDeriver(DigestKind digest, const BIGNUM* k, const uint8_t* h, size_t hLength,
               const uint8_t* sessionId, size_t sessionIdLength);
    ~KeyDeriver();
    // At least `length` bytes for one key letter ('A' to 'F'); the block is
    // never shorter than kMinBlock and is zero-filled past the derived bytes.
    SecureBlock operator()(char letter, size_t length) const;

    static constexpr size_t kMinBlock = 256;

  private:
    DigestKind digest_;
    std::vector<uint8_t> prefix_;  // mpint K || H
    const uint8_t* sessionId_;
    size_t sessionIdLength_;
};

}  // namespace qv
