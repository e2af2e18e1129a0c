/*
 * Holds the three NIST curves in one fixed table that is searched linearly by id, size or name. It
 * checks EC public points before they become keys, and builds library keys from wire numbers
 * through an OSSL_PARAM builder and EVP_PKEY_fromdata. The readers at the end pull numbers and
 * octet strings back out of a key by parameter name. EcPublicPoint builds on KeyOctets and
 * re-encodes a compressed point, so a non-empty result starts with 0x04.
 */
#include "crypto/EcCurves.h"

#include <openssl/obj_mac.h>

#include <vector>

#include "crypto/WireBignum.h"

namespace qv {
namespace {

// Lookups return the first match. Each nid, bit size and name appears once, so the order only
// matters to callers iterating EcCurves().
const EcCurve kCurves[] = {
    {NID_X9_62_prime256v1, 256, "nistp256", "ecdsa-sha2-nistp256", "ecdh-sha2-nistp256",
     "prime256v1", DigestKind::kSHA256},
    {NID_secp384r1, 384, "nistp384", "ecdsa-sha2-nistp384", "ecdh-sha2-nistp384", "secp384r1",
     DigestKind::kSHA384},
    {NID_secp521r1, 521, "nistp521", "ecdsa-sha2-nistp521", "ecdh-sha2-nistp521", "secp521r1",
     DigestKind::kSHA512},
};

// Returns a pointer into the static table, valid for the life of the program; null when no entry
// matches.
template <typename Pred>
const EcCurve* Find(Pred pred) {
    for (const EcCurve& c : kCurves)
        if (pred(c)) return &c;
    return nullptr;
}

// Builds a key of the given type from a parameter set.
PkeyPtr FromParams(const char* type, int selection, OSSL_PARAM_BLD* bld) {
    // The selection tells fromdata which parts to import, public only or the key pair. Any failure
    // returns null, and the smart pointers free the params and the context on every path.
    const CryptoTable& c = Crypto();
    ParamsPtr params(c.OSSL_PARAM_BLD_to_param(bld));
    PkeyCtxPtr ctx(c.EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || c.EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        c.EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
        return nullptr;
    return PkeyPtr(key);
}

// A null number counts as a failure, so one missing component makes the whole key build fail
// instead of producing a partial key.
bool PushBn(OSSL_PARAM_BLD* bld, const char* name, const BIGNUM* n) {
    return n && Crypto().OSSL_PARAM_BLD_push_BN(bld, name, n) == 1;
}

}  // namespace

std::span<const EcCurve> EcCurves() {
    return kCurves;
}

const EcCurve* EcCurveByNid(int nid) {
    return Find([&](const EcCurve& c) { return c.nid == nid; });
}
const EcCurve* EcCurveByBits(int bits) {
    return Find([&](const EcCurve& c) { return c.bits == bits; });
}
const EcCurve* EcCurveBySshName(std::string_view curveId) {
    return Find([&](const EcCurve& c) { return curveId == c.sshCurve; });
}
const EcCurve* EcCurveByKeyName(std::string_view name) {
    return Find([&](const EcCurve& c) { return name == c.keyName; });
}

int ECPublicKeyIsValid(const EC_GROUP* group, const EC_POINT* q) {
    const CryptoTable& c = Crypto();
    if (!group || !q) return -1;
    // Only prime-field groups pass; the three table curves are all prime fields.
    if (c.EC_GROUP_get_field_type(group) != NID_X9_62_prime_field) return -1;
    if (c.EC_POINT_is_at_infinity(group, q)) return -1;
    BnCtxPtr bnctx(c.BN_CTX_new());
    BnPtr x(c.BN_new()), y(c.BN_new()), limit(c.BN_new());
    EcPointPtr nq(c.EC_POINT_new(group));
    const BIGNUM* order = c.EC_GROUP_get0_order(group);
    if (!bnctx || !x || !y || !limit || !nq || !order) return -1;
    if (c.EC_POINT_get_affine_coordinates(group, q, x.get(), y.get(), bnctx.get()) != 1) return -1;
    // Half is taken from the order's bit count. For P-256 the order has 256 bits, so x and y must
    // each be longer than 128 bits.
    int half = c.BN_num_bits(order) / 2;
    if (c.BN_num_bits(x.get()) <= half || c.BN_num_bits(y.get()) <= half) return -1;
    // order × Q must be the point at infinity, which places Q in the subgroup of the curve's prime
    // order.
    if (c.EC_POINT_mul(group, nq.get(), nullptr, q, order, bnctx.get()) != 1 ||
        !c.EC_POINT_is_at_infinity(group, nq.get()))
        return -1;
    // limit is order - 1, and coordinates equal to or above it are refused.
    if (c.BN_sub(limit.get(), order, c.BN_value_one()) != 1) return -1;
    if (c.BN_cmp(x.get(), limit.get()) >= 0 || c.BN_cmp(y.get(), limit.get()) >= 0) return -1;
    return 0;
}

int ECPointBytesAreValid(const EcCurve& curve, std::span<const uint8_t> point) {
    const CryptoTable& c = Crypto();
    EcGroupPtr group(c.EC_GROUP_new_by_curve_name(curve.nid));
    if (!group) return -1;
    EcPointPtr q(c.EC_POINT_new(group.get()));
    // Empty input, input longer than kMaxECPoint and any leading byte other than 0x04 are refused
    // before decoding, so compressed points never pass this check.
    if (!q || point.empty() || point.size() > kMaxECPoint || point[0] != 0x04 ||
        c.EC_POINT_oct2point(group.get(), q.get(), point.data(), point.size(), nullptr) != 1)
        return -1;
    return ECPublicKeyIsValid(group.get(), q.get());
}

// Public key only. Both numbers are required and are copied into the parameter set.
PkeyPtr NewRsaKey(const BIGNUM* n, const BIGNUM* e) {
    ParamBldPtr bld(Crypto().OSSL_PARAM_BLD_new());
    if (!bld || !PushBn(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) ||
        !PushBn(bld.get(), OSSL_PKEY_PARAM_RSA_E, e))
        return nullptr;
    return FromParams("RSA", EVP_PKEY_PUBLIC_KEY, bld.get());
}

PkeyPtr NewRsaPrivateKey(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p,
                         const BIGNUM* q, const BIGNUM* dmp1, const BIGNUM* dmq1,
                         const BIGNUM* iqmp) {
    ParamBldPtr bld(Crypto().OSSL_PARAM_BLD_new());
    if (!bld || !PushBn(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) ||
        !PushBn(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) ||
        !PushBn(bld.get(), OSSL_PKEY_PARAM_RSA_D, d) ||
        !PushBn(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p) ||
        !PushBn(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q) ||
        !PushBn(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1) ||
        !PushBn(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1) ||
        !PushBn(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp))
        return nullptr;
    return FromParams("RSA", EVP_PKEY_KEYPAIR, bld.get());
}

// The selection follows x: with x the result is a key pair, without it a public key, and the
// private number is pushed only when given.
PkeyPtr NewDsaKey(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* y,
                  const BIGNUM* x) {
    ParamBldPtr bld(Crypto().OSSL_PARAM_BLD_new());
    if (!bld || !PushBn(bld.get(), OSSL_PKEY_PARAM_FFC_P, p) ||
        !PushBn(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q) ||
        !PushBn(bld.get(), OSSL_PKEY_PARAM_FFC_G, g) ||
        !PushBn(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y) ||
        (x && !PushBn(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x)))
        return nullptr;
    return FromParams("DSA", x ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
}

// A size of 0 makes the builder measure the group name itself. The point goes in as given, with no
// validation here.
PkeyPtr NewEcKey(const EcCurve& curve, std::span<const uint8_t> point, const BIGNUM* priv) {
    const CryptoTable& c = Crypto();
    ParamBldPtr bld(c.OSSL_PARAM_BLD_new());
    if (!bld ||
        c.OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.groupName,
                                          0) != 1 ||
        c.OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                           point.size()) != 1 ||
        (priv && !PushBn(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)))
        return nullptr;
    return FromParams("EC", priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
}

std::vector<uint8_t> EcPublicPoint(const EVP_PKEY* key, const EcCurve& curve) {
    std::vector<uint8_t> point = KeyOctets(key, OSSL_PKEY_PARAM_PUB_KEY);
    // An empty point, or one already in uncompressed form, is returned exactly as read.
    if (point.empty() || point[0] == 0x04) return point;
    // A key read from a file may keep its point compressed.
    const CryptoTable& c = Crypto();
    EcGroupPtr group(c.EC_GROUP_new_by_curve_name(curve.nid));
    EcPointPtr q(group ? c.EC_POINT_new(group.get()) : nullptr);
    if (!q || c.EC_POINT_oct2point(group.get(), q.get(), point.data(), point.size(), nullptr) != 1)
        return {};
    // kMaxECPoint must hold the largest uncompressed point. For P-521 that is 1 + 2 × 66 = 133
    // bytes. If point2oct fails it returns 0, and the vector comes back empty.
    uint8_t out[kMaxECPoint];
    size_t n = c.EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, out,
                                    sizeof out, nullptr);
    return std::vector<uint8_t>(out, out + n);
}

// The caller owns the returned number. A null key or an absent parameter gives null.
BnPtr KeyNumber(const EVP_PKEY* key, const char* name) {
    BIGNUM* n = nullptr;
    if (!key || Crypto().EVP_PKEY_get_bn_param(key, name, &n) != 1) return nullptr;
    return BnPtr(n);
}

std::vector<uint8_t> KeyOctets(const EVP_PKEY* key, const char* name) {
    const CryptoTable& c = Crypto();
    size_t n = 0;
    // The first call passes no buffer and only asks for the size.
    if (!key || c.EVP_PKEY_get_octet_string_param(key, name, nullptr, 0, &n) != 1) return {};
    std::vector<uint8_t> out(n);
    if (c.EVP_PKEY_get_octet_string_param(key, name, out.data(), out.size(), &n) != 1) return {};
    // Trims the vector to the length actually written by the second call.
    out.resize(n);
    return out;
}

}  // namespace qv
