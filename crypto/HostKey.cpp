/*
 * Implements the SSH host key algorithms over the bound library. cryptoKEX is the base class, and
 * its default methods report 0 for everything. cryptoDSS and cryptoRSA convert between the SSH
 * signature and blob formats and the library's DER and key objects, and a table maps each
 * algorithm name to a factory. NewPublicKeyVerifier is the entry point for incoming keys: X.509
 * names take the key out of a DER certificate, while other names create an empty object from the
 * table and load it through SetPublicBlob. Several temporary signature buffers are overwritten
 * before release.
 */
#include "crypto/HostKey.h"

#include <cstring>

#include "crypto/WireBignum.h"

namespace qv {
namespace {

// Fill byte used to overwrite signature buffers before they are released.
constexpr uint8_t kSignatureWipe = 0x73;  // 's'

// Copies the buffer's current contents into a vector.
std::vector<uint8_t> BufferBytes(const PacketBuffer& b) {
    return std::vector<uint8_t>(b.Data(), b.Data() + b.Length());
}

// DER signature over data with a digest-and-sign operation of the library.
bool DigestSign(EVP_PKEY* key, const char* digest, const uint8_t* data, size_t length,
                std::vector<uint8_t>& der) {
    const CryptoTable& c = Crypto();
    MdCtxPtr ctx(c.EVP_MD_CTX_new());
    size_t n = 0;
    // The first DigestSign call only measures. The second writes the signature, and the resize
    // trims to the real length, which for DSA DER can be below the estimate.
    if (!ctx ||
        c.EVP_DigestSignInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) != 1 ||
        c.EVP_DigestSign(ctx.get(), nullptr, &n, data, length) != 1)
        return false;
    der.assign(n, 0);
    if (c.EVP_DigestSign(ctx.get(), der.data(), &n, data, length) != 1) return false;
    der.resize(n);
    return true;
}

// The library's answer: 1 valid, 0 invalid, negative on error.
int DigestVerify(EVP_PKEY* key, const char* digest, const uint8_t* sig, size_t sigLength,
                 const uint8_t* data, size_t length) {
    const CryptoTable& c = Crypto();
    MdCtxPtr ctx(c.EVP_MD_CTX_new());
    // A context setup failure returns -1, which callers treat like a library error.
    if (!ctx ||
        c.EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) != 1)
        return -1;
    return c.EVP_DigestVerify(ctx.get(), sig, sigLength, data, length);
}

void Wipe(std::vector<uint8_t>& v, uint8_t value) {
    if (!v.empty()) std::memset(v.data(), value, v.size());
}

// Names must match byte for byte and both keys must exist before the library compares them. A
// result of 0 means not equal or not comparable.
int PublicKeysEqual(const cryptoKEX& a, const cryptoKEX& b) {
    if (std::strcmp(a.Name(), b.Name()) != 0 || !a.Key() || !b.Key()) return 0;
    return Crypto().EVP_PKEY_eq(a.Key(), b.Key()) == 1 ? 1 : 0;
}

}  // namespace

namespace detail {

// Left-pads with zero bytes up to width. For example, a 255-byte RSA signature for a 2048-bit key
// (256 bytes) gets one leading zero. Input longer than width fails and leaves sig unchanged.
bool RightAlign(std::vector<uint8_t>& sig, size_t width) {
    if (sig.size() > width) return false;
    sig.insert(sig.begin(), width - sig.size(), 0);
    return true;
}

// Turns a DER SEQUENCE of two INTEGERs into the 40-byte r||s form, with each half right-aligned in
// 20 bytes. Only short-form lengths are accepted. The SEQUENCE length byte is only checked against
// the total size.
bool DssDerTo40(std::string_view sig, uint8_t out[40]) {
    auto at = [&](size_t i) { return static_cast<uint8_t>(sig[i]); };
    size_t n = sig.size();
    // Input of 40 bytes or fewer is refused, matching the caller, which uses this only for longer
    // signatures.
    if (n <= 40 || at(0) != 0x30 || at(1) > n - 1) return false;
    size_t pos = 2;
    for (int half = 0; half < 2; ++half) {
        // INTEGER: tag, one length byte (values of DSA fit the short form), value.
        if (pos + 2 > n || at(pos) != 0x02) return false;
        size_t len = at(pos + 1);
        pos += 2;
        if (len == 0 || len >= 0x80 || pos + len > n) return false;
        uint8_t* dst = out + 20 * half;
        if (len > 20) {
            // Only leading zero bytes (the sign byte of DER) may be dropped.
            for (size_t i = 0; i < len - 20; ++i)
                if (at(pos + i) != 0) return false;
            // Example: a 21-byte r starting with 0x00 has that one byte dropped and the remaining
            // 20 copied.
            std::memcpy(dst, sig.data() + pos + (len - 20), 20);
        } else {
            // A shorter value, e.g. 19 bytes, gets one zero byte in front.
            std::memset(dst, 0, 20 - len);
            std::memcpy(dst + (20 - len), sig.data() + pos, len);
        }
        pos += len;
    }
    return true;
}

}  // namespace detail

// Takes its own reference on key, so the caller keeps ownership of the pointer it passed. A null
// key or a failed up_ref leaves key_ empty.
cryptoKEX::cryptoKEX(const char* name, EVP_PKEY* key) : name_(name) {
    if (key && Crypto().EVP_PKEY_up_ref(key) == 1) key_.reset(key);
}

cryptoKEX::~cryptoKEX() = default;

// Base defaults: verifying, signing, loading a blob and comparing all report 0.
int cryptoKEX::Verify(const uint8_t*, size_t, const uint8_t*, size_t) {
    return 0;
}

int cryptoKEX::Sign(std::vector<uint8_t>& out, const uint8_t*, size_t) {
    out.clear();
    return 0;
}

int cryptoKEX::SetPublicBlob(PacketBuffer&) {
    return 0;
}

int cryptoKEX::Equals(const cryptoKEX&) const {
    return 0;
}

// ---- ssh-dss (RFC 4253 section 6.6) ----

int cryptoDSS::Sign(std::vector<uint8_t>& out, const uint8_t* data, size_t dataLength) {
    // out is cleared first, so it is empty after any failure.
    out.clear();
    if (!key_) return -1;
    std::vector<uint8_t> der;
    // DSA signs over SHA-1, and the library returns a DER SEQUENCE of r and s.
    if (!DigestSign(key_.get(), "SHA1", data, dataLength, der)) return -1;
    const CryptoTable& c = Crypto();
    const uint8_t* p = der.data();
    DsaSigPtr sig(c.d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    // The DER copy is overwritten as soon as it has been parsed.
    Wipe(der, kSignatureWipe);
    if (!sig) return 0;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    c.DSA_SIG_get0(sig.get(), &r, &s);
    uint8_t block[40] = {};
    // r and s are each padded to exactly 20 bytes. A value longer than that makes BN_bn2binpad
    // fail, and -1 is returned.
    if (c.BN_bn2binpad(r, block, 20) != 20 || c.BN_bn2binpad(s, block + 20, 20) != 20) return -1;
    PacketBuffer blob;
    blob.PutCString(name_);
    blob.PutString(block, sizeof block);
    out = BufferBytes(blob);
    return 0;
}

int cryptoDSS::Verify(const uint8_t* sig, size_t sigLength, const uint8_t* data,
                      size_t dataLength) {
    if (!key_) return -1;
    PacketBuffer b;
    b.PutBytes(sig, sigLength);
    std::string_view type = b.GetStringView();
    // Both type names are accepted. x509v3-sign-dss may carry a DER signature longer than 40
    // bytes, which goes through DssDerTo40; exactly 40 bytes are taken as raw r||s under either
    // name.
    if (type != "ssh-dss" && type != "x509v3-sign-dss") return -1;
    std::string_view s = b.GetStringView();
    if (!b.Ok() || b.Length() != 0) return -1;

    uint8_t rs[40];
    if (type == "x509v3-sign-dss" && s.size() > 40) {
        if (!detail::DssDerTo40(s, rs)) return -1;
    } else if (s.size() == 40) {
        std::memcpy(rs, s.data(), 40);
    } else {
        return -1;
    }

    const CryptoTable& c = Crypto();
    DsaSigPtr dsaSig(c.DSA_SIG_new());
    BnPtr r(c.BN_bin2bn(rs, 20, nullptr)), sv(c.BN_bin2bn(rs + 20, 20, nullptr));
    if (!dsaSig || !r || !sv || c.DSA_SIG_set0(dsaSig.get(), r.get(), sv.get()) != 1) return -1;
    r.release();
    sv.release();
    unsigned char* der = nullptr;
    int derLength = c.i2d_DSA_SIG(dsaSig.get(), &der);
    if (derLength <= 0) return -1;
    int result =
        DigestVerify(key_.get(), "SHA1", der, static_cast<size_t>(derLength), data, dataLength);
    // The rebuilt DER is overwritten before it is freed with the library's allocator.
    std::memset(der, kSignatureWipe, static_cast<size_t>(derLength));
    c.CRYPTO_free(der, OPENSSL_FILE, OPENSSL_LINE);
    return result;
}

// Writes p, q, g and y as mpints after the name. Any missing number leaves the blob empty.
PacketBuffer& cryptoDSS::GetPublicBlob() {
    blob_.Clear();
    BnPtr p = KeyNumber(key_.get(), OSSL_PKEY_PARAM_FFC_P);
    BnPtr q = KeyNumber(key_.get(), OSSL_PKEY_PARAM_FFC_Q);
    BnPtr g = KeyNumber(key_.get(), OSSL_PKEY_PARAM_FFC_G);
    BnPtr y = KeyNumber(key_.get(), OSSL_PKEY_PARAM_PUB_KEY);
    if (!p || !q || !g || !y) return blob_;
    blob_.PutCString(name_);
    PutBignum2(blob_, p.get());
    PutBignum2(blob_, q.get());
    PutBignum2(blob_, g.get());
    PutBignum2(blob_, y.get());
    return blob_;
}

// key_ is replaced only when every step succeeds, so a failed parse keeps the previous key.
int cryptoDSS::SetPublicBlob(PacketBuffer& blob) {
    if (blob.GetStringView() != "ssh-dss") return 0;
    const CryptoTable& c = Crypto();
    BnPtr p(c.BN_new()), q(c.BN_new()), g(c.BN_new()), y(c.BN_new());
    if (!p || !q || !g || !y) return 0;
    GetBignum2(blob, p.get());
    GetBignum2(blob, q.get());
    GetBignum2(blob, g.get());
    GetBignum2(blob, y.get());
    if (!blob.Ok()) return 0;
    PkeyPtr key = NewDsaKey(p.get(), q.get(), g.get(), y.get(), nullptr);
    if (!key) return 0;
    key_ = std::move(key);
    return 1;
}

// Only another cryptoDSS can compare equal; the name and key comparison is shared with RSA.
int cryptoDSS::Equals(const cryptoKEX& other) const {
    return dynamic_cast<const cryptoDSS*>(&other) ? PublicKeysEqual(*this, other) : 0;
}

// ---- ssh-rsa (RFC 4253 section 6.6, PKCS #1 v1.5 over SHA-1) ----

int cryptoRSA::Sign(std::vector<uint8_t>& out, const uint8_t* data, size_t dataLength) {
    out.clear();
    if (!key_) return -1;
    std::vector<uint8_t> sig;
    // The modulus size in bytes, e.g. 256 for a 2048-bit key, to which the signature is
    // zero-padded.
    int modulusBytes = Crypto().EVP_PKEY_get_size(key_.get());
    int result = -1;
    if (modulusBytes > 0 && DigestSign(key_.get(), "SHA1", data, dataLength, sig) &&
        detail::RightAlign(sig, static_cast<size_t>(modulusBytes))) {
        PacketBuffer blob;
        blob.PutCString(name_);
        blob.PutString(sig.data(), sig.size());
        out = BufferBytes(blob);
        result = 0;
    }
    // Wiped on success and on failure alike; out keeps its own copy.
    Wipe(sig, kSignatureWipe);
    return result;
}

int cryptoRSA::Verify(const uint8_t* sig, size_t sigLength, const uint8_t* data,
                      size_t dataLength) {
    if (!key_) return -1;
    const CryptoTable& c = Crypto();
    // Keys shorter than kMinVerifyBits are refused before the signature is parsed.
    if (c.EVP_PKEY_get_bits(key_.get()) < kMinVerifyBits) return -1;
    PacketBuffer b;
    b.PutBytes(sig, sigLength);
    std::string_view type = b.GetStringView();
    if (type != "ssh-rsa" && type != "x509v3-sign-rsa") return -1;
    std::string_view s = b.GetStringView();
    if (!b.Ok() || b.Length() != 0 || s.empty()) return -1;
    // Some signers drop leading zero bytes; the library wants the modulus size.
    std::vector<uint8_t> copy(s.begin(), s.end());
    int result = -1;
    int modulusBytes = c.EVP_PKEY_get_size(key_.get());
    // RightAlign refuses a signature longer than the modulus. Only a library answer of 1 counts as
    // valid, so 0 and errors both become -1.
    if (modulusBytes > 0 && detail::RightAlign(copy, static_cast<size_t>(modulusBytes)) &&
        DigestVerify(key_.get(), "SHA1", copy.data(), copy.size(), data, dataLength) == 1)
        result = 1;
    Wipe(copy, kSignatureWipe);
    return result;
}

// e comes before n in the ssh-rsa blob.
PacketBuffer& cryptoRSA::GetPublicBlob() {
    blob_.Clear();
    BnPtr e = KeyNumber(key_.get(), OSSL_PKEY_PARAM_RSA_E);
    BnPtr n = KeyNumber(key_.get(), OSSL_PKEY_PARAM_RSA_N);
    if (!e || !n) return blob_;
    blob_.PutCString(name_);
    PutBignum2(blob_, e.get());
    PutBignum2(blob_, n.get());
    return blob_;
}

// The wire order is e then n, while NewRsaKey takes n first.
int cryptoRSA::SetPublicBlob(PacketBuffer& blob) {
    if (blob.GetStringView() != "ssh-rsa") return 0;
    const CryptoTable& c = Crypto();
    BnPtr e(c.BN_new()), n(c.BN_new());
    if (!e || !n) return 0;
    GetBignum2(blob, e.get());
    GetBignum2(blob, n.get());
    if (!blob.Ok()) return 0;
    PkeyPtr key = NewRsaKey(n.get(), e.get());
    if (!key) return 0;
    key_ = std::move(key);
    return 1;
}

int cryptoRSA::Equals(const cryptoKEX& other) const {
    return dynamic_cast<const cryptoRSA*>(&other) ? PublicKeysEqual(*this, other) : 0;
}

// ---- tables ----

namespace {

// Factory stored in the table. The constructor receives the key pointer, which is null for an
// empty verifier.
template <typename T>
std::unique_ptr<cryptoKEX> MakeWith(EVP_PKEY* key) {
    return std::make_unique<T>(key);
}

// Lookup is by exact name with the first match winning. The nid column is 0 for the non-EC types.
const HostKeyAlgorithm kHostKeyAlgorithms[] = {
    {"ssh-rsa", kKeyRSA, 0, MakeWith<cryptoRSA>},
    {"ssh-dss", kKeyDSA, 0, MakeWith<cryptoDSS>},
    {"ecdsa-sha2-nistp256", kKeyEC, NID_X9_62_prime256v1, MakeWith<cryptECDH256>},
    {"ecdsa-sha2-nistp384", kKeyEC, NID_secp384r1, MakeWith<cryptECDH384>},
    {"ecdsa-sha2-nistp521", kKeyEC, NID_secp521r1, MakeWith<cryptECDH521>},
};

// The key of a DER X.509 certificate, when it has the wanted type.
PkeyPtr CertificateKey(std::span<const uint8_t> der, int wantedType) {
    // X509_get0_pubkey hands over no reference. The up_ref gives the returned PkeyPtr its own,
    // which outlives the freed certificate.
    const CryptoTable& c = Crypto();
    const uint8_t* p = der.data();
    X509Ptr cert(c.d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return nullptr;
    EVP_PKEY* key = c.X509_get0_pubkey(cert.get());
    if (!key || c.EVP_PKEY_get_base_id(key) != wantedType || c.EVP_PKEY_up_ref(key) != 1)
        return nullptr;
    return PkeyPtr(key);
}

}  // namespace

std::span<const HostKeyAlgorithm> HostKeyAlgorithms() {
    return kHostKeyAlgorithms;
}

const HostKeyAlgorithm* FindHostKeyAlgorithm(std::string_view name) {
    for (const HostKeyAlgorithm& a : kHostKeyAlgorithms)
        if (name == a.name) return &a;
    return nullptr;
}

std::unique_ptr<cryptoKEX> NewPublicKeyVerifier(std::string_view algorithm,
                                                std::span<const uint8_t> blob) {
    if (algorithm == "x509v3-sign-rsa" || algorithm == "x509v3-sign-dss") {
        bool rsa = algorithm == "x509v3-sign-rsa";
        // A certificate key of the wrong type gives null, just like an unreadable certificate.
        PkeyPtr key = CertificateKey(blob, rsa ? EVP_PKEY_RSA : EVP_PKEY_DSA);
        if (!key) return nullptr;
        // The constructor takes its own reference, so key is released here without harm.
        if (rsa) return std::make_unique<cryptoRSA>(key.get());
        return std::make_unique<cryptoDSS>(key.get());
    }
    const HostKeyAlgorithm* a = FindHostKeyAlgorithm(algorithm);
    if (!a) return nullptr;
    // create(nullptr) gives an object without a key. SetPublicBlob must return 1, otherwise null
    // is returned.
    std::unique_ptr<cryptoKEX> verifier = a->create(nullptr);
    PacketBuffer b;
    b.PutBytes(blob.data(), blob.size());
    if (verifier->SetPublicBlob(b) != 1) return nullptr;
    return verifier;
}

}  // namespace qv
