/*
 * Implements HMAC packet MACs and the name table that creates them. A constructor fetches the
 * digest to learn its output size, which becomes the key length and, unless a shorter length is
 * given, the MAC length. SetKey builds a keyed library context that Compute reuses for every
 * packet.
 */
#include "crypto/Mac.h"

#include <cstring>

namespace qv {

// With no digest and zero lengths, Available is true, SetKey never keys it and Compute returns
// null.
cryptoMAC::cryptoMAC() : name_("none") {}

cryptoMAC::cryptoMAC(const char* name, DigestKind digest, uint32_t macLength)
    : name_(name), digestName_(DigestName(digest)) {
    // Key and MAC length are the digest's output size as the library reports it.
    MdPtr md = FetchDigest(digest);
    int size = md ? Crypto().EVP_MD_get_size(md.get()) : 0;
    // A digest that cannot be fetched, or one longer than the buffer, leaves keyLength_ 0, so
    // Available is false and NewMac refuses it. Example: SHA-1 gives 20, so hmac-sha1-96 gets key
    // length 20 and MAC length 12.
    if (size > 0 && static_cast<size_t>(size) <= kMaxOutput) {
        keyLength_ = static_cast<uint32_t>(size);
        macLength_ = macLength ? macLength : keyLength_;
    }
}

cryptoMAC::~cryptoMAC() = default;

void cryptoMAC::SetKey(const uint8_t* key) {
    // Reset first, so a null key or a failed init leaves no key rather than the previous one.
    ctx_.reset();
    if (!key || !digestName_ || keyLength_ == 0) return;
    const CryptoTable& c = Crypto();
    MacPtr hmac(c.EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!hmac) return;
    MacCtxPtr ctx(c.EVP_MAC_CTX_new(hmac.get()));
    if (!ctx) return;
    OSSL_PARAM params[] = {
        c.OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName_),
                                           0),
        c.OSSL_PARAM_construct_end(),
    };
    // The key schedule (inner and outer pads) is made once here; Compute
    // restarts from it for every packet.
    if (c.EVP_MAC_init(ctx.get(), key, keyLength_, params) != 1) return;
    ctx_ = std::move(ctx);
}

const uint8_t* cryptoMAC::Compute(uint32_t sequence, const uint8_t* data, size_t length) {
    if (!ctx_ || macLength_ > kMaxOutput) return nullptr;
    const CryptoTable& c = Crypto();
    // Big-endian: sequence 0x01020304 becomes the bytes 01 02 03 04.
    uint8_t seq[4] = {static_cast<uint8_t>(sequence >> 24), static_cast<uint8_t>(sequence >> 16),
                      static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
    size_t out = 0;
    // The full digest goes into output_; callers read MacLength() bytes of it, so hmac-sha1-96
    // uses the first 12 of 20.
    if (c.EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1 ||
        c.EVP_MAC_update(ctx_.get(), seq, sizeof seq) != 1 ||
        c.EVP_MAC_update(ctx_.get(), data, length) != 1 ||
        c.EVP_MAC_final(ctx_.get(), output_, &out, sizeof output_) != 1)
        return nullptr;
    return output_;
}

namespace {

template <typename T>
std::unique_ptr<cryptoMAC> Make() {
    return std::make_unique<T>();
}

const MacAlgorithm kMacs[] = {
    {"hmac-sha2-256", 32, 32, false, true, Make<cryptoSHA2_256>},
    {"hmac-sha2-512", 64, 64, false, true, Make<cryptoSHA2_512>},
    {"hmac-sha1", 20, 20, false, true, Make<cryptoSHA1>},
    {"hmac-sha1-96", 20, 12, false, true, Make<cryptoSHA1_96>},
    {"hmac-md5", 16, 16, false, false, Make<cryptoMD5>},
    {"none", 0, 0, false, false, Make<cryptoMAC>},
};

}  // namespace

std::span<const MacAlgorithm> MacAlgorithms() {
    return kMacs;
}

const MacAlgorithm* FindMacAlgorithm(std::string_view name) {
    for (const MacAlgorithm& a : kMacs)
        if (name == a.name) return &a;
    return nullptr;
}

std::unique_ptr<cryptoMAC> NewMac(std::string_view name) {
    const MacAlgorithm* a = FindMacAlgorithm(name);
    if (!a) return nullptr;
    std::unique_ptr<cryptoMAC> mac = a->create();
    if (!mac->Available()) return nullptr;
    return mac;
}

}  // namespace qv
