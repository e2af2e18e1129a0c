/*
 * Implements finite-field Diffie-Hellman key agreement and the table that maps SSH key-exchange
 * names to factories. A group's hex prime and generator are converted once, at construction. Each
 * exchange then makes x and f = g^x mod p, parses and checks e, and computes K = e^x mod p, always
 * by constant-time exponentiation.
 */
#include "crypto/KeyExchange.h"

#include "crypto/HostKey.h"
#include "crypto/WireBignum.h"

namespace qv {
namespace {

const char kOakleyGroup2Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

const char kGroup14Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";

BnPtr FromHex(const char* hex) {
    BIGNUM* n = nullptr;
    // BN_hex2bn returns the number of digits it consumed, so 0 means the text did not convert.
    if (Crypto().BN_hex2bn(&n, hex) == 0) return nullptr;
    return BnPtr(n);
}

// r = a^x mod p, with the exponent treated as secret.
bool ModExpSecret(BIGNUM* r, const BIGNUM* a, const BIGNUM* x, const BIGNUM* p) {
    const CryptoTable& c = Crypto();
    BnCtxPtr ctx(c.BN_CTX_new());
    return ctx && c.BN_mod_exp_mont_consttime(r, a, x, p, ctx.get(), nullptr) == 1;
}

}  // namespace

cryptoDH::cryptoDH(const char* primeHex, const char* generatorHex) {
    p_ = FromHex(primeHex);
    g_ = FromHex(generatorHex);
    // Both are dropped when either fails, so the object holds a whole group or none; with none,
    // GenerateKey() returns -1 and PubIsValid refuses every value.
    if (!p_ || !g_) {
        p_.reset();
        g_.reset();
    }
}

cryptoDH::~cryptoDH() = default;

int cryptoDH::PubIsValid(const BIGNUM* p, const BIGNUM* v) {
    const CryptoTable& c = Crypto();
    if (!p || !v || c.BN_is_negative(v)) return 0;
    int bits = c.BN_num_bits(v);
    int set = 0;
    // Counting stops at the second set bit. Example: 0, 1 and 2 have fewer than two set bits and
    // are refused; 3 passes when below p.
    for (int i = 0; i <= bits && set < 2; ++i)
        if (c.BN_is_bit_set(v, i)) ++set;
    if (set < 2) return 0;
    return c.BN_cmp(v, p) < 0 ? 1 : 0;
}

void cryptoDH::GenerateKey(int halfBits) {
    const CryptoTable& c = Crypto();
    int bits = 2 * halfBits;
    // With kHalfBits 448 the exponent has 896 bits, below the 1024 bits of the group-1 prime; a
    // request that is too large leaves x_ and f_ unchanged.
    if (!p_ || bits >= c.BN_num_bits(p_.get())) return;
    // A failed random draw or exponentiation still uses up an attempt.
    for (int attempt = 1; attempt <= kMaxKeyAttempts; ++attempt) {
        BnPtr x(c.BN_new()), f(c.BN_new());
        if (!x || !f || c.BN_priv_rand(x.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
            !ModExpSecret(f.get(), g_.get(), x.get(), p_.get()))
            continue;
        x_ = std::move(x);
        f_ = std::move(f);
        // The pair is stored before the test, so the last attempt's key is kept even when f fails
        // it.
        if (attempt == kMaxKeyAttempts || PubIsValid(f_.get())) return;
    }
}

int cryptoDH::GenerateKey() {
    // Clearing first makes a failed generation report -1 instead of reusing the previous
    // exchange's key.
    x_.reset();
    f_.reset();
    GenerateKey(kHalfBits);
    return f_ ? 0 : -1;
}

int cryptoDH::ReadClientValue(PacketBuffer& message) {
    BnPtr e(Crypto().BN_new());
    if (!e) return -1;
    GetBignum2(message, e.get());
    bool ok = message.Ok() && PubIsValid(e.get());
    // e_ is replaced even when invalid; ComputeSharedSecret checks it again before use.
    e_ = std::move(e);
    return ok ? 0 : -1;
}

int cryptoDH::ComputeSharedSecret(BIGNUM* k) {
    // GenerateKey and ReadClientValue must come first; a missing x, e or group gives -1.
    if (!x_ || !e_ || !PubIsValid(e_.get())) return -1;
    return ModExpSecret(k, e_.get(), x_.get(), p_.get()) ? 0 : -1;
}

void cryptoDH::PutClientValue(PacketBuffer& out) const {
    if (e_) PutBignum2(out, e_.get());
}

void cryptoDH::PutServerValue(PacketBuffer& out) const {
    if (f_) PutBignum2(out, f_.get());
}

cryptoDHGroup1::cryptoDHGroup1() : cryptoDH(kOakleyGroup2Prime, "2") {}
cryptoDHGroup14::cryptoDHGroup14() : cryptoDH(kGroup14Prime, "2") {}

namespace {

template <typename T>
std::unique_ptr<KeyAgreement> Make() {
    return std::make_unique<T>();
}

const KexAlgorithm kKex[] = {
    {"ecdh-sha2-nistp256", DigestKind::kSHA256, Make<cryptECDH256>},
    {"ecdh-sha2-nistp384", DigestKind::kSHA384, Make<cryptECDH384>},
    {"ecdh-sha2-nistp521", DigestKind::kSHA512, Make<cryptECDH521>},
    {"diffie-hellman-group1-sha1", DigestKind::kSHA1, Make<cryptoDHGroup1>},
    {"diffie-hellman-group14-sha1", DigestKind::kSHA1, Make<cryptoDHGroup14>},
};

}  // namespace

std::span<const KexAlgorithm> KexAlgorithms() {
    return kKex;
}

const KexAlgorithm* FindKexAlgorithm(std::string_view name) {
    // Exact, case-sensitive match; the first row with the name wins.
    for (const KexAlgorithm& a : kKex)
        if (name == a.name) return &a;
    return nullptr;
}

std::unique_ptr<KeyAgreement> NewKeyAgreement(std::string_view name) {
    const KexAlgorithm* a = FindKexAlgorithm(name);
    return a ? a->create() : nullptr;
}

}  // namespace qv
