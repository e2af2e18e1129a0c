// Message digests for the key exchange (exchange hash, key derivation),
// fingerprints and the signature algorithms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/CryptoHandles.h"

namespace qv {

enum class DigestKind { kMD5, kSHA1, kSHA256, kSHA384, kSHA512 };

inline constexpr size_t kMaxDigestLength = 64;

// The library's algorithm name ("SHA1", ...) and the output size in bytes.
const char* DigestName(DigestKind kind);
size_t DigestLength(DigestKind kind);

// Fetches the digest from the bound library (null when it is unavailable,
// e.g. MD5 under FIPS).
MdPtr FetchDigest(DigestKind kind);

// Incremental digest. A hasher whose digest could not be set up fails every
// call (Final returns 0).
class cryptoHash {
  public:
    explicit cryptoHash(DigestKind kind);
    bool Update(const void* data, size_t length);
    // Writes DigestLength bytes to out and returns that count, or 0.
    size_t Final(uint8_t* out);
    DigestKind Kind() const { return kind_; }

  private:
    DigestKind kind_;
    MdCtxPtr ctx_;
    bool ok_ = false;
};

// One-shot digest into out (at least kMaxDigestLength bytes); returns the
// digest length or 0 on failure.
size_t ComputeDigest(DigestKind kind, const void* data, size_t length, uint8_t* out);

}  // namespace qv
