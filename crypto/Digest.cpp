/*
 * Maps each DigestKind to the library's algorithm name and output size, and fetches that digest
 * from whichever library Crypto() is bound to at the time of the call. cryptoHash wraps one EVP
 * digest context. Its ok_ flag latches the first failure, so every later Update or Final does
 * nothing and Final returns 0. ComputeDigest is a single construct, Update, Final pass over one
 * buffer.
 */
#include "crypto/Digest.h"

namespace qv {

const char* DigestName(DigestKind kind) {
    switch (kind) {
        case DigestKind::kMD5:
            return "MD5";
        case DigestKind::kSHA1:
            return "SHA1";
        case DigestKind::kSHA256:
            return "SHA256";
        case DigestKind::kSHA384:
            return "SHA384";
        case DigestKind::kSHA512:
            return "SHA512";
    }
    // Reached only for a value outside the five enumerators.
    return "";
}

size_t DigestLength(DigestKind kind) {
    switch (kind) {
        case DigestKind::kMD5:
            return 16;
        case DigestKind::kSHA1:
            return 20;
        case DigestKind::kSHA256:
            return 32;
        case DigestKind::kSHA384:
            return 48;
        case DigestKind::kSHA512:
            return 64;
    }
    // Same fallback as DigestName: a length of 0 for a value outside the enum.
    return 0;
}

MdPtr FetchDigest(DigestKind kind) {
    return MdPtr(Crypto().EVP_MD_fetch(nullptr, DigestName(kind), nullptr));
}

cryptoHash::cryptoHash(DigestKind kind) : kind_(kind), ctx_(Crypto().EVP_MD_CTX_new()) {
    MdPtr md = FetchDigest(kind);
    ok_ = ctx_ && md && Crypto().EVP_DigestInit_ex(ctx_.get(), md.get(), nullptr) == 1;
}

bool cryptoHash::Update(const void* data, size_t length) {
    ok_ = ok_ && Crypto().EVP_DigestUpdate(ctx_.get(), data, length) == 1;
    return ok_;
}

size_t cryptoHash::Final(uint8_t* out) {
    unsigned int n = 0;
    // n is the length the library actually wrote, e.g. 32 for kSHA256; it is discarded when any
    // step failed.
    ok_ = ok_ && Crypto().EVP_DigestFinal_ex(ctx_.get(), out, &n) == 1;
    return ok_ ? n : 0;
}

size_t ComputeDigest(DigestKind kind, const void* data, size_t length, uint8_t* out) {
    cryptoHash h(kind);
    h.Update(data, length);
    return h.Final(out);
}

}  // namespace qv
