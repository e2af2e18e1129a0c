// cryptECDH: ECDSA signatures (RFC 5656 section 3.1.2) and ECDH key agreement
// (RFC 5656 section 4) on one NIST curve.
#include <openssl/obj_mac.h>

#include <cstring>

#include "crypto/HostKey.h"
#include "crypto/WireBignum.h"

namespace qv {
namespace {

// Fill byte written over the digest scratch area when it goes out of scope.
constexpr uint8_t kDigestWipe = 0x64;  // 'd'

// Digest scratch area of the signature operations, wiped on every path.
struct DigestArea {
    // Sized for the largest digest, which is SHA-512 at 64 bytes.
    uint8_t bytes[kMaxDigestLength];
    size_t length = 0;
    // Running in the destructor means the wipe happens on early -1 returns as well as on success.
    ~DigestArea() { std::memset(bytes, kDigestWipe, sizeof bytes); }
};

}  // namespace

// name_ becomes the curve's ECDSA key name; the base constructor takes its own reference on key.
cryptECDH::cryptECDH(const EcCurve& curve, EVP_PKEY* key)
    : cryptoKEX(curve.keyName, key), curve_(curve) {}

// Each fixed-curve constructor dereferences the lookup directly. All three nids are in the curve
// table, so the lookup never yields null here.
cryptECDH256::cryptECDH256(EVP_PKEY* key) : cryptECDH(*EcCurveByNid(NID_X9_62_prime256v1), key) {}
cryptECDH384::cryptECDH384(EVP_PKEY* key) : cryptECDH(*EcCurveByNid(NID_secp384r1), key) {}
cryptECDH521::cryptECDH521(EVP_PKEY* key) : cryptECDH(*EcCurveByNid(NID_secp521r1), key) {}

// Hashes with the curve's digest and signs that hash, then converts the DER ECDSA_SIG into SSH
// form: the name as a string, then a string holding mpint r and mpint s. Returns 0 on success and
// -1 otherwise, with out left empty on failure.
int cryptECDH::Sign(std::vector<uint8_t>& out, const uint8_t* data, size_t dataLength) {
    out.clear();
    if (!key_) return -1;
    const CryptoTable& c = Crypto();
    DigestArea digest;
    digest.length = ComputeDigest(curve_.digest, data, dataLength, digest.bytes);
    PkeyCtxPtr ctx(c.EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    size_t n = 0;
    // The first sign call has no output buffer and only reports the maximum DER length in n.
    if (!digest.length || !ctx || c.EVP_PKEY_sign_init(ctx.get()) != 1 ||
        c.EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.bytes, digest.length) != 1)
        return -1;
    std::vector<uint8_t> der(n);
    // After this call n is the actual DER length, which may be below the estimate; only n bytes
    // are parsed.
    if (c.EVP_PKEY_sign(ctx.get(), der.data(), &n, digest.bytes, digest.length) != 1) return -1;
    const uint8_t* p = der.data();
    EcdsaSigPtr sig(c.d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n)));
    if (!sig) return -1;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    c.ECDSA_SIG_get0(sig.get(), &r, &s);
    PacketBuffer inner;
    PutBignum2(inner, r);
    PutBignum2(inner, s);
    PacketBuffer blob;
    blob.PutCString(name_);
    blob.PutString(inner.Data(), inner.Length());
    out.assign(blob.Data(), blob.Data() + blob.Length());
    return 0;
}

// Accepts only a blob whose type string equals name_ and that has nothing after the inner string.
// It rebuilds DER from r and s and returns the library's answer: 1 valid, 0 invalid, negative on
// error. Any parse failure gives -1.
int cryptECDH::Verify(const uint8_t* sig, size_t sigLength, const uint8_t* data,
                      size_t dataLength) {
    if (!key_) return -1;
    PacketBuffer b;
    b.PutBytes(sig, sigLength);
    if (b.GetStringView() != name_) return -1;
    std::string_view innerBytes = b.GetStringView();
    if (!b.Ok() || b.Length() != 0) return -1;

    const CryptoTable& c = Crypto();
    PacketBuffer inner;
    inner.PutBytes(innerBytes.data(), innerBytes.size());
    BnPtr r(c.BN_new()), s(c.BN_new());
    if (!r || !s) return -1;
    GetBignum2(inner, r.get());
    GetBignum2(inner, s.get());
    if (!inner.Ok() || inner.Length() != 0) return -1;

    EcdsaSigPtr ecSig(c.ECDSA_SIG_new());
    if (!ecSig || c.ECDSA_SIG_set0(ecSig.get(), r.get(), s.get()) != 1) return -1;
    // ECDSA_SIG_set0 now owns r and s. Releasing them here keeps the smart pointers from freeing
    // them a second time.
    r.release();
    s.release();
    unsigned char* der = nullptr;
    int derLength = c.i2d_ECDSA_SIG(ecSig.get(), &der);
    if (derLength <= 0) return -1;

    DigestArea digest;
    digest.length = ComputeDigest(curve_.digest, data, dataLength, digest.bytes);
    PkeyCtxPtr ctx(c.EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    int result = -1;
    if (digest.length && ctx && c.EVP_PKEY_verify_init(ctx.get()) == 1)
        result = c.EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLength), digest.bytes,
                                   digest.length);
    // der was allocated by i2d_ECDSA_SIG and is freed with the library's allocator.
    c.CRYPTO_free(der, OPENSSL_FILE, OPENSSL_LINE);
    return result;
}

// Rebuilt on every call. For a key without a readable point the blob comes back empty.
PacketBuffer& cryptECDH::GetPublicBlob() {
    blob_.Clear();
    std::vector<uint8_t> point = EcPublicPoint(key_.get(), curve_);
    if (point.empty()) return blob_;
    blob_.PutCString(name_);
    blob_.PutCString(curve_.sshCurve);
    blob_.PutString(point.data(), point.size());
    return blob_;
}

int cryptECDH::SetPublicBlob(PacketBuffer& blob) {
    key_.reset();
    // key_ is reset first, so any failed parse leaves the object without a key and returns 0.
    if (blob.GetStringView() != name_) return 0;
    blob.GetStringView();  // curve identifier, implied by the name
    std::string_view point = blob.GetStringView();
    if (!blob.Ok()) return 0;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(point.data()), point.size());
    if (ECPointBytesAreValid(curve_, bytes) != 0) return 0;
    key_ = NewEcKey(curve_, bytes, nullptr);
    return key_ ? 1 : 0;
}

int cryptECDH::Equals(const cryptoKEX& other) const {
    auto* ec = dynamic_cast<const cryptECDH*>(&other);
    // Different curves, or a missing key on either side, compare as 0 without asking the library.
    if (!ec || ec->curve_.nid != curve_.nid || !key_ || !ec->key_) return 0;
    return Crypto().EVP_PKEY_eq(key_.get(), ec->key_.get()) == 1 ? 1 : 0;
}

// Makes a fresh ephemeral pair on the curve. serverPoint_ keeps its uncompressed point for
// PutServerValue; an empty point counts as failure.
int cryptECDH::GenerateKey() {
    const CryptoTable& c = Crypto();
    ephemeral_.reset();
    serverPoint_.clear();
    PkeyCtxPtr ctx(c.EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || c.EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        c.EVP_PKEY_CTX_set_group_name(ctx.get(), curve_.groupName) != 1 ||
        c.EVP_PKEY_generate(ctx.get(), &key) != 1)
        return -1;
    ephemeral_.reset(key);
    serverPoint_ = EcPublicPoint(key, curve_);
    return serverPoint_.empty() ? -1 : 0;
}

// The point is validated before it is stored. On failure clientPoint_ stays empty, and
// ComputeSharedSecret refuses to run.
int cryptECDH::ReadClientValue(PacketBuffer& message) {
    clientPoint_.clear();
    std::string_view point = message.GetStringView();
    if (!message.Ok()) return -1;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(point.data()), point.size());
    if (ECPointBytesAreValid(curve_, bytes) != 0) return -1;
    clientPoint_.assign(bytes.begin(), bytes.end());
    return 0;
}

int cryptECDH::ComputeSharedSecret(BIGNUM* k) {
    if (!ephemeral_ || clientPoint_.empty()) return -1;
    const CryptoTable& c = Crypto();
    PkeyPtr peer = NewEcKey(curve_, clientPoint_, nullptr);
    PkeyCtxPtr ctx(c.EVP_PKEY_CTX_new_from_pkey(nullptr, ephemeral_.get(), nullptr));
    // The shared x coordinate has the size of the field.
    const size_t expected = (static_cast<size_t>(curve_.bits) + 7) / 8;
    uint8_t secret[kMaxECPoint];
    size_t n = sizeof secret;
    int result = -1;
    // For P-521, expected is (521 + 7) / 8 = 66 bytes, and a derived secret of any other length is
    // refused. BN_bin2bn writes into the caller's k.
    if (peer && ctx && c.EVP_PKEY_derive_init(ctx.get()) == 1 &&
        c.EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
        c.EVP_PKEY_derive(ctx.get(), secret, &n) == 1 && n == expected &&
        c.BN_bin2bn(secret, static_cast<int>(n), k))
        result = 0;
    // Wiped whether or not derivation succeeded.
    SecureWipe(secret, sizeof secret);
    return result;
}

void cryptECDH::PutClientValue(PacketBuffer& out) const {
    out.PutString(clientPoint_.data(), clientPoint_.size());
}

void cryptECDH::PutServerValue(PacketBuffer& out) const {
    out.PutString(serverPoint_.data(), serverPoint_.size());
}

}  // namespace qv
