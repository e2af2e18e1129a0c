// The three NIST curves of SSH (RFC 5656): names, sizes and digests, the public
// key check, and library keys made from wire values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/CryptoHandles.h"
#include "crypto/Digest.h"

namespace qv {

struct EcCurve {
    int nid;                // library curve id: 415, 715, 716
    int bits;               // 256, 384, 521
    const char* sshCurve;   // "nistp256"
    const char* keyName;    // "ecdsa-sha2-nistp256"
    const char* kexName;    // "ecdh-sha2-nistp256"
    const char* groupName;  // the library's group name
    DigestKind digest;      // SHA-256, SHA-384, SHA-512
};

std::span<const EcCurve> EcCurves();
const EcCurve* EcCurveByNid(int nid);
const EcCurve* EcCurveByBits(int bits);
const EcCurve* EcCurveBySshName(std::string_view curveId);  // "nistp256"
const EcCurve* EcCurveByKeyName(std::string_view name);     // "ecdsa-sha2-nistp256"

// Public key check of RFC 5656 section 3.2.2 as the server applies it to every
// imported EC key and every client ECDH point. 0 valid, -1 not valid:
// a prime-field group; Q not at infinity; the affine x and y each longer (in
// bits) than half the order; order x Q at infinity; x and y below order - 1.
int ECPublicKeyIsValid(const EC_GROUP* group, const EC_POINT* q);

// Decodes a point string's contents on curve (1 to 133 bytes, 0x04 first) and
// applies ECPublicKeyIsValid. 0 valid, -1 not.
int ECPointBytesAreValid(const EcCurve& curve, std::span<const uint8_t> point);

// Library keys from wire values; null when the library refuses them. EC
// private keys are given their public point as well.
PkeyPtr NewRsaKey(const BIGNUM* n, const BIGNUM* e);
PkeyPtr NewRsaPrivateKey(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p,
                         const BIGNUM* q, const BIGNUM* dmp1, const BIGNUM* dmq1,
                         const BIGNUM* iqmp);
PkeyPtr NewDsaKey(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* y,
                  const BIGNUM* x /* null for a public key */);
PkeyPtr NewEcKey(const EcCurve& curve, std::span<const uint8_t> point,
                 const BIGNUM* priv /* null for a public key */);

// The public point of an EC key on curve, uncompressed (0x04, X, Y); empty
// when the key has none.
std::vector<uint8_t> EcPublicPoint(const EVP_PKEY* key, const EcCurve& curve);

// One number or octet string of a key (the library's parameter names, e.g.
// OSSL_PKEY_PARAM_RSA_N); null or empty when the key has none.
BnPtr KeyNumber(const EVP_PKEY* key, const char* name);
std::vector<uint8_t> KeyOctets(const EVP_PKEY* key, const char* name);

}  // namespace qv
