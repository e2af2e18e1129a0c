/*
 * Keeps up to three private host keys, one slot per key type, and converts them between library
 * key objects, the SSH wire export form, PEM files and public-key texts. Every public form starts
 * from PublicKeyObject. It picks the host-key algorithm entry that matches the slot and, for EC,
 * the recorded curve id ecCurve_. The blob, fingerprints and text encodings are built from that
 * object's public blob. Each path that replaces a slot (import, generate, load) also updates
 * ecCurve_ and the matching size field, so algorithm lists and signers follow the stored key.
 * SwitchFipsLibrary relies on ExportPrivate and ImportPrivate round-tripping keys across a
 * provider re-binding.
 */
#include "crypto/SSHKeyPair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "crypto/Digest.h"
#include "crypto/WireBignum.h"

namespace qv {
namespace {

// Password callback of the PEM reader and writer: the password is given
// directly, so the library never prompts on a terminal.
int PasswordCallback(char* buf, int size, int /*rwflag*/, void* user) {
    // user is the address of the password string Load passes in; a null pointer or a non-positive
    // buffer size yields length 0.
    const auto* password = static_cast<const std::string*>(user);
    if (!password || size <= 0) return 0;
    // The password is cut to the buffer size and copied with no terminator, e.g. a 10-byte
    // password with size 8 copies 8 bytes and returns 8.
    size_t n =
        password->size() < static_cast<size_t>(size) ? password->size() : static_cast<size_t>(size);
    std::memcpy(buf, password->data(), n);
    return static_cast<int>(n);
}

// Bytes map one-to-one to characters, as the header's text convention states; no encoding or
// terminator is applied.
std::string BytesToText(const uint8_t* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// The span views the text's own storage, so it is valid only while those characters live.
std::span<const uint8_t> TextToBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A fresh key from a key-generation context that has been set up by setup.
template <typename Setup>
PkeyPtr GenerateWith(const char* type, const EVP_PKEY* params, bool paramgen, Setup setup) {
    const CryptoTable& c = Crypto();
    // Given params, the context inherits that key's domain parameters (used to make a DSA key from
    // fresh parameters); otherwise it is made from the algorithm name.
    PkeyCtxPtr ctx(
        params ? c.EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(params), nullptr)
               : c.EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!ctx) return nullptr;
    int init = paramgen ? c.EVP_PKEY_paramgen_init(ctx.get()) : c.EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY* key = nullptr;
    // setup runs only after a successful init, so the size and group settings it makes apply to an
    // initialised context; the generated key passes to the returned PkeyPtr, and any failing step
    // gives null.
    if (init != 1 || !setup(ctx.get()) || c.EVP_PKEY_generate(ctx.get(), &key) != 1) return nullptr;
    return PkeyPtr(key);
}

// The library's curve id of an EC key with a named group, 0 for explicit
// parameters.
int NamedCurveOf(const EVP_PKEY* key) {
    const CryptoTable& c = Crypto();
    char text[80];
    size_t n = 0;
    // A key whose encoding reads explicit gives 0 even if a group name is also reported;
    // AdoptLoadedEcKey then tries MatchExplicitGroup.
    if (c.EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, text, sizeof text, &n) ==
            1 &&
        std::strcmp(text, OSSL_PKEY_EC_ENCODING_EXPLICIT) == 0)
        return 0;
    if (c.EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, text, sizeof text, &n) !=
        1)
        return 0;
    // The name is looked up first as an object name, then as a NIST-style curve name, so either
    // spelling maps to the same id.
    int nid = c.OBJ_txt2nid(text);
    if (nid == NID_undef) nid = c.EC_curve_nist2nid(text);
    return nid == NID_undef ? 0 : nid;
}

// Compares the explicit group of key with the three SSH curves.
const EcCurve* MatchExplicitGroup(const EVP_PKEY* key) {
    const CryptoTable& c = Crypto();
    OSSL_PARAM* raw = nullptr;
    // Only the domain parameters are exported and rebuilt into a group, so the library's group
    // compare can be used; a failure at either step means no match.
    if (c.EVP_PKEY_todata(key, EVP_PKEY_KEY_PARAMETERS, &raw) != 1) return nullptr;
    ParamsPtr params(raw);
    EcGroupPtr group(c.EC_GROUP_new_from_params(params.get(), nullptr, nullptr));
    if (!group) return nullptr;
    // EC_GROUP_cmp returns 0 for equal groups, so the first table curve with the same parameters
    // wins; the result points to an element of EcCurves().
    for (const EcCurve& curve : EcCurves()) {
        EcGroupPtr named(c.EC_GROUP_new_by_curve_name(curve.nid));
        if (named && c.EC_GROUP_cmp(group.get(), named.get(), nullptr) == 0) return &curve;
    }
    return nullptr;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) {
    // Base64 makes 4 characters per 3 input bytes, rounded up, plus one byte for the terminator
    // EVP_EncodeBlock writes. For example, 5 bytes give 4*((5+2)/3)+1 = 9. The string is then cut
    // to the returned count, 8, dropping the terminator. A negative return gives an empty string.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = Crypto().EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                     static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

EVP_PKEY* CSSHKeyPair::Key(int type) const {
    // Out-of-range types give null instead of indexing keys_, so callers may pass any int.
    return ValidType(type) ? keys_[type].get() : nullptr;
}

void CSSHKeyPair::FreeKeys() {
    // ecCurve_ is cleared along with the keys so a later EC import or load records its curve
    // afresh; the bit sizes keep their last values.
    for (PkeyPtr& k : keys_) k.reset();
    ecCurve_ = 0;
}

std::unique_ptr<cryptoKEX> CSSHKeyPair::PublicKeyObject(int type) const {
    EVP_PKEY* key = Key(type);
    if (!key) return nullptr;
    // The first table entry for this key type wins. An entry with curveNid 0 matches any key of
    // the type; others match only the recorded curve. With ecCurve_ at -1, no EC entry matches, so
    // such a key has no public object.
    for (const HostKeyAlgorithm& a : HostKeyAlgorithms())
        if (a.keyType == type && (a.curveNid == 0 || a.curveNid == ecCurve_)) return a.create(key);
    return nullptr;
}

std::string CSSHKeyPair::HostKeyAlgorithmList() const {
    std::string list;
    // The list follows the table order, and every entry served by a loaded key is listed, so one
    // key can contribute several names.
    for (const HostKeyAlgorithm& a : HostKeyAlgorithms()) {
        if (!Key(a.keyType) || (a.curveNid != 0 && a.curveNid != ecCurve_)) continue;
        if (!list.empty()) list += ',';
        list += a.name;
    }
    return list;
}

std::unique_ptr<cryptoKEX> CSSHKeyPair::Signer(std::string_view algorithm) const {
    const HostKeyAlgorithm* a = FindHostKeyAlgorithm(algorithm);
    // Uses the same key and curve test as HostKeyAlgorithmList, so a signer exists only for an
    // algorithm that list would offer.
    if (!a || !Key(a->keyType) || (a->curveNid != 0 && a->curveNid != ecCurve_)) return nullptr;
    return a->create(Key(a->keyType));
}

// ---- public key forms ----

int CSSHKeyPair::PublicBlobBytes(int type, std::vector<uint8_t>& blob) const {
    // A missing key and an empty blob both report kErrNoKeys; the blob is copied out because b is
    // a reference into k, which is freed on return.
    std::unique_ptr<cryptoKEX> k = PublicKeyObject(type);
    if (!k) return kErrNoKeys;
    PacketBuffer& b = k->GetPublicBlob();
    if (b.Empty()) return kErrNoKeys;
    blob.assign(b.Data(), b.Data() + b.Length());
    return 0;
}

int CSSHKeyPair::PublicBlobText(int type, std::string& text) const {
    std::vector<uint8_t> blob;
    int r = PublicBlobBytes(type, blob);
    if (r == 0) text = BytesToText(blob.data(), blob.size());
    return r;
}

int CSSHKeyPair::PublicKeySSH1(std::string& text) const {
    const CryptoTable& c = Crypto();
    // Only the RSA slot is used; when either number cannot be read the result is kErrKeyType. The
    // leading size is rsaBits_, recorded when the key was made, imported or loaded.
    BnPtr e = KeyNumber(keys_[kKeyRSA].get(), OSSL_PKEY_PARAM_RSA_E);
    BnPtr n = KeyNumber(keys_[kKeyRSA].get(), OSSL_PKEY_PARAM_RSA_N);
    if (!e || !n) return kErrKeyType;
    char* eText = c.BN_bn2dec(e.get());
    char* nText = c.BN_bn2dec(n.get());
    // For example, a 1024-bit key with exponent 35 gives "1024 35 " followed by the decimal
    // modulus.
    if (eText && nText) text = std::to_string(rsaBits_) + " " + eText + " " + nText;
    // Both strings go back to the library allocator on every path, including when one conversion
    // failed.
    c.CRYPTO_free(eText, OPENSSL_FILE, OPENSSL_LINE);
    c.CRYPTO_free(nText, OPENSSL_FILE, OPENSSL_LINE);
    return eText && nText ? 0 : kErrKeyType;
}

int CSSHKeyPair::PublicKeySSH2(int type, std::string& text) const {
    std::vector<uint8_t> blob;
    if (PublicBlobBytes(type, blob) != 0) return kErrKeyType;
    std::string encoded = Base64Encode(blob);
    text = "---- BEGIN SSH2 PUBLIC KEY ----\r\n";
    // Each pass appends up to 70 characters. A 280-character encoding gives four full lines; a
    // 300-character one gives four full lines and a fifth of 20.
    for (size_t i = 0; i < encoded.size(); i += kSsh2LineLength) {
        text.append(encoded, i, kSsh2LineLength);
        text += "\r\n";
    }
    text += "---- END SSH2 PUBLIC KEY ----\r\n";
    return 0;
}

int CSSHKeyPair::PublicKeyOpenSSH(int type, std::string& text) const {
    std::unique_ptr<cryptoKEX> k = PublicKeyObject(type);
    if (!k) return kErrKeyType;
    PacketBuffer& b = k->GetPublicBlob();
    if (b.Empty()) return kErrKeyType;
    // The algorithm name and the blob come from the same public-key object.
    text = std::string(k->Name()) + " " + Base64Encode({b.Data(), b.Length()});
    return 0;
}

int CSSHKeyPair::FingerprintBytes(int type, std::optional<int> hashKind,
                                  std::vector<uint8_t>& digest) const {
    std::vector<uint8_t> blob;
    if (PublicBlobBytes(type, blob) != 0) return kErrNoKeys;
    // Only kind 1 selects SHA-1; an empty optional or any other value gives MD5.
    DigestKind kind = hashKind == kFingerprintSHA1 ? DigestKind::kSHA1 : DigestKind::kMD5;
    uint8_t out[kMaxDigestLength];
    // ComputeDigest returns the digest length, or 0 on failure; out is sized for the longest kind.
    size_t n = ComputeDigest(kind, blob.data(), blob.size(), out);
    if (n == 0) return kErrNoKeys;
    digest.assign(out, out + n);
    return 0;
}

int CSSHKeyPair::FingerprintText(int type, std::optional<int> hashKind, std::string& text) const {
    std::vector<uint8_t> digest;
    int r = FingerprintBytes(type, hashKind, digest);
    if (r == 0) text = BytesToText(digest.data(), digest.size());
    return r;
}

// ---- private export and import ----

int CSSHKeyPair::ExportPrivate(int type, PacketBuffer& out) const {
    EVP_PKEY* key = Key(type);
    if (!key) return kErrNoKeys;
    // Reads each named number from the key and writes it as an mpint in the given order. The first
    // one missing stops the write, leaving out partly filled, and the caller gets kErrNoKeys.
    auto put = [&](std::initializer_list<const char*> names) {
        for (const char* name : names) {
            BnPtr n = KeyNumber(key, name);
            if (!n) return false;
            PutBignum2(out, n.get());
        }
        return true;
    };
    switch (type) {
        case kKeyRSA:
            out.PutCString("ssh-rsa");
            // The order n, e, d, p, q, dP, dQ, qInv is the order ImportPrivate feeds its eight
            // numbers to NewRsaPrivateKey.
            return put({OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                        OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                        OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                        OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
                       ? 0
                       : kErrNoKeys;
        case kKeyDSA:
            out.PutCString("ssh-dss");
            return put({OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                        OSSL_PKEY_PARAM_PUB_KEY, OSSL_PKEY_PARAM_PRIV_KEY})
                       ? 0
                       : kErrNoKeys;
        // Any other valid type is EC; ecCurve_ must name a table curve, so a key kept with
        // ecCurve_ -1 cannot be exported.
        default: {
            const EcCurve* curve = EcCurveByNid(ecCurve_);
            if (!curve) return kErrNoKeys;
            // The point is fetched first so that both names, the scalar and the point can be
            // written in the order ImportPrivate reads them; an empty point is still written but
            // reports kErrNoKeys.
            std::vector<uint8_t> point = EcPublicPoint(key, *curve);
            out.PutCString(curve->keyName);
            out.PutCString(curve->sshCurve);
            if (!put({OSSL_PKEY_PARAM_PRIV_KEY})) return kErrNoKeys;
            out.PutString(point.data(), point.size());
            return point.empty() ? kErrNoKeys : 0;
        }
    }
}

int CSSHKeyPair::ExportPrivateBytes(int type, std::vector<uint8_t>& data) const {
    PacketBuffer b;
    int r = ExportPrivate(type, b);
    if (r == 0) data.assign(b.Data(), b.Data() + b.Length());
    return r;
}

int CSSHKeyPair::ExportPrivateText(int type, std::string& text) const {
    PacketBuffer b;
    int r = ExportPrivate(type, b);
    if (r == 0) text = BytesToText(b.Data(), b.Length());
    return r;
}

int CSSHKeyPair::ImportPrivate(int type, PacketBuffer& in) {
    // A rejected import leaves the slot and its sizes as they were; they change only once a key
    // has been built.
    if (!ValidType(type)) return kErrKeyType;
    // For RSA and DSA this is the algorithm name. For EC it is read but not compared, because the
    // curve name that follows decides the curve.
    std::string_view name = in.GetStringView();
    if (!in.Ok()) return kErrKeyType;
    const CryptoTable& c = Crypto();
    // Reads count mpints into fresh numbers; an allocation failure or a buffer underrun returns an
    // empty vector, which callers treat as malformed data.
    auto numbers = [&](size_t count) {
        std::vector<BnPtr> v;
        for (size_t i = 0; i < count; ++i) {
            v.emplace_back(c.BN_new());
            if (!v.back()) return std::vector<BnPtr>{};
            GetBignum2(in, v.back().get());
        }
        return in.Ok() ? std::move(v) : std::vector<BnPtr>{};
    };

    if (type == kKeyRSA) {
        if (name != "ssh-rsa") return kErrKeyType;
        std::vector<BnPtr> v = numbers(8);
        if (v.empty()) return kErrKeyType;
        PkeyPtr key = NewRsaPrivateKey(v[0].get(), v[1].get(), v[2].get(), v[3].get(), v[4].get(),
                                       v[5].get(), v[6].get(), v[7].get());
        if (!key) return kErrKeyType;
        // The size comes from the built key, not from the input, so GetBits reports the imported
        // size.
        rsaBits_ = static_cast<int16_t>(c.EVP_PKEY_get_bits(key.get()));
        keys_[kKeyRSA] = std::move(key);
        return 0;
    }
    if (type == kKeyDSA) {
        if (name != "ssh-dss") return kErrKeyType;
        std::vector<BnPtr> v = numbers(5);
        if (v.empty()) return kErrKeyType;
        PkeyPtr key = NewDsaKey(v[0].get(), v[1].get(), v[2].get(), v[3].get(), v[4].get());
        if (!key) return kErrKeyType;
        dsaBits_ = static_cast<int16_t>(c.EVP_PKEY_get_bits(key.get()));
        keys_[kKeyDSA] = std::move(key);
        return 0;
    }
    // EC: the algorithm name is implied by the curve identifier.
    const EcCurve* curve = EcCurveBySshName(in.GetStringView());
    if (!curve) return kErrKeyType;
    std::vector<BnPtr> scalar = numbers(1);
    // The point bytes are checked against the curve before the key is built from them.
    std::string_view point = in.GetStringView();
    if (scalar.empty() || !in.Ok()) return kErrKeyType;
    std::span<const uint8_t> pointBytes = TextToBytes(point);
    if (ECPointBytesAreValid(*curve, pointBytes) != 0) return kErrKeyType;
    PkeyPtr key = NewEcKey(*curve, pointBytes, scalar[0].get());
    if (!key) return kErrKeyType;
    keys_[kKeyEC] = std::move(key);
    // ecCurve_ and ecBits_ change only after the key is in place, so a failed EC import keeps the
    // previous EC state.
    ecCurve_ = curve->nid;
    ecBits_ = static_cast<int16_t>(curve->bits);
    return 0;
}

int CSSHKeyPair::ImportPrivateBytes(int type, std::span<const uint8_t> data) {
    PacketBuffer b;
    // The data is copied into a fresh buffer so ImportPrivate can consume it as a read stream.
    b.PutBytes(data.data(), data.size());
    return ImportPrivate(type, b);
}

int CSSHKeyPair::ImportPrivateText(int type, std::string_view text) {
    return ImportPrivateBytes(type, TextToBytes(text));
}

// ---- generation ----

int CSSHKeyPair::Generate(int type, std::optional<int> bitsArg) {
    if (!ValidType(type)) return kErrKeyType;
    // An absent size means 1024 for every type.
    const int16_t bits = static_cast<int16_t>(bitsArg.value_or(kDefaultBits));
    const CryptoTable& c = Crypto();
    // The old key is dropped before generation, so a failed Generate leaves the slot empty instead
    // of keeping the previous key; for EC the curve id is cleared with it.
    keys_[type].reset();
    if (type == kKeyEC) ecCurve_ = 0;

    PkeyPtr key;
    if (type == kKeyRSA) {
        BnPtr e(c.BN_new());
        // Public exponent 35 is set explicitly instead of the library default.
        if (!e || c.BN_set_word(e.get(), 35) != 1) return kErrGenerateKey;
        key = GenerateWith("RSA", nullptr, false, [&](EVP_PKEY_CTX* ctx) {
            return c.EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
                   c.EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e.get()) == 1;
        });
        if (!key) return kErrGenerateKey;
        rsaBits_ = bits;
    } else if (type == kKeyDSA) {
        // "ssh-dss" signatures carry 160-bit r and s, so q has 160 bits.
        PkeyPtr params = GenerateWith("DSA", nullptr, true, [&](EVP_PKEY_CTX* ctx) {
            return c.EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, bits) == 1 &&
                   c.EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx, 160) == 1;
        });
        // DSA takes two passes: first parameters with the requested size and a 160-bit q, then a
        // key generated from them, whose setup has nothing left to set.
        if (params)
            key = GenerateWith("DSA", params.get(), false, [](EVP_PKEY_CTX*) { return true; });
        if (!key) return kErrGenerateKey;
        dsaBits_ = bits;
    } else {
        // The size picks the curve of that size, and ecBits_ is taken from the curve table rather
        // than from bits.
        const EcCurve* curve = EcCurveByBits(bits);
        if (!curve) return kErrGenerateKey;
        key = GenerateWith("EC", nullptr, false, [&](EVP_PKEY_CTX* ctx) {
            return c.EVP_PKEY_CTX_set_group_name(ctx, curve->groupName) == 1;
        });
        if (!key) return kErrGenerateKey;
        ecCurve_ = curve->nid;
        ecBits_ = static_cast<int16_t>(curve->bits);
    }
    keys_[type] = std::move(key);
    return 0;
}

int CSSHKeyPair::GetBits(int type, int16_t& bits) const {
    // Returns the stored sizes even when the slot is empty, so the defaults come back before any
    // key exists.
    switch (type) {
        case kKeyRSA:
            bits = rsaBits_;
            return 0;
        case kKeyDSA:
            bits = dsaBits_;
            return 0;
        case kKeyEC:
            bits = ecBits_;
            return 0;
        default:
            return kErrNoKeys;
    }
}

// ---- files ----

int CSSHKeyPair::Save(int type, const std::string& file,
                      const std::optional<std::string>& password) const {
    // An absent or empty password writes the key unencrypted; a non-empty one shorter than 4 bytes
    // is refused before anything else.
    const std::string pass = password.value_or(std::string());
    if (!pass.empty() && pass.size() < kMinPassword) return kErrPasswordTooShort;
    // Type and key are checked before the file is touched, so a refused save
    // never truncates an existing key file.
    if (!ValidType(type)) return kErrKeyType;
    if (!keys_[type]) return kErrWriteKey;

    // O_TRUNC replaces any old contents; mode 0600 here applies only when the file is created.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return kErrCreateFile;
    // An existing file keeps its mode on open; a private key file must not.
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return kErrCreateFile;
    }
    const CryptoTable& c = Crypto();
    // BIO_CLOSE hands fd to the BIO, which closes it when bio is freed; before this point fd is
    // closed by hand on each failure.
    BioPtr bio(c.BIO_new_fd(fd, BIO_CLOSE));
    if (!bio) {
        ::close(fd);
        return kErrCreateFile;
    }
    CipherPtr cipher;
    if (!pass.empty()) {
        cipher.reset(c.EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
        if (!cipher) return kErrWriteKey;
    }
    // The traditional PEM form is specific to the key type; with a null cipher the key is written
    // unencrypted.
    int ok = c.PEM_write_bio_PrivateKey_traditional(
        bio.get(), keys_[type].get(), cipher.get(),
        pass.empty() ? nullptr : reinterpret_cast<const unsigned char*>(pass.data()),
        static_cast<int>(pass.size()), nullptr, nullptr);
    return ok == 1 ? 0 : kErrWriteKey;
}

int CSSHKeyPair::Load(const std::string& file, const std::optional<std::string>& password) {
    // An empty name is refused before the library is asked to open it.
    if (file.empty()) return kErrOpenKeyFile;
    const std::string pass = password.value_or(std::string());
    const CryptoTable& c = Crypto();
    BioPtr bio(c.BIO_new_file(file.c_str(), "r"));
    if (!bio) {
        // Queued library errors are cleared on failure so later error checks do not see them.
        c.ERR_clear_error();
        return kErrOpenKeyFile;
    }
    // The password goes through PasswordCallback, so reading an encrypted file never falls back to
    // a terminal prompt.
    PkeyPtr key(c.PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback,
                                          const_cast<std::string*>(&pass)));
    if (!key) {
        c.ERR_clear_error();
        return kErrImportKey;
    }
    // The key's base type picks the slot and replaces whatever that slot held; other slots are
    // untouched, and other key types give kErrKeyFormat.
    switch (c.EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_RSA:
            rsaBits_ = static_cast<int16_t>(c.EVP_PKEY_get_bits(key.get()));
            keys_[kKeyRSA] = std::move(key);
            return 0;
        case EVP_PKEY_DSA:
            dsaBits_ = static_cast<int16_t>(c.EVP_PKEY_get_bits(key.get()));
            keys_[kKeyDSA] = std::move(key);
            return 0;
        case EVP_PKEY_EC:
            return AdoptLoadedEcKey(std::move(key));
        default:
            return kErrKeyFormat;
    }
}

int CSSHKeyPair::AdoptLoadedEcKey(PkeyPtr key) {
    const CryptoTable& c = Crypto();
    // There are three outcomes. A named curve is stored as it is. An explicit group equal to an
    // SSH curve is rebuilt on that named curve. Any other group is stored with ecCurve_ -1.
    int nid = NamedCurveOf(key.get());
    if (nid != 0) {
        ecBits_ = static_cast<int16_t>(c.EVP_PKEY_get_bits(key.get()));
        keys_[kKeyEC] = std::move(key);
        ecCurve_ = nid;
        return 0;
    }
    const EcCurve* curve = MatchExplicitGroup(key.get());
    if (!curve) {
        // Kept, but never offered or used for signing.
        ecBits_ = static_cast<int16_t>(c.EVP_PKEY_get_bits(key.get()));
        keys_[kKeyEC] = std::move(key);
        ecCurve_ = -1;
        return 0;
    }
    // Re-make the key on the named curve so it is written and used as such.
    BnPtr scalar = KeyNumber(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    std::vector<uint8_t> point = KeyOctets(key.get(), OSSL_PKEY_PARAM_PUB_KEY);
    PkeyPtr named = scalar ? NewEcKey(*curve, point, scalar.get()) : nullptr;
    // If rebuilding fails, the EC slot is emptied even when it held an earlier key.
    if (!named) {
        keys_[kKeyEC].reset();
        ecCurve_ = 0;
        return kErrKeyFormat;
    }
    keys_[kKeyEC] = std::move(named);
    ecCurve_ = curve->nid;
    ecBits_ = static_cast<int16_t>(curve->bits);
    return 0;
}

// ---- provider switch ----

int SwitchFipsLibrary(CSSHKeyPair& keys, bool serverRunning, const std::string& library) {
    // Keys cannot be re-made while the server may be using them, so the call is refused outright.
    if (serverRunning) return kErrFipsServerRunning;
    // Returns 0 at once in the two cases that change nothing: an empty name with FIPS off, or a
    // name with FIPS on.
    if (library.empty() != FipsLibraryActive()) return 0;

    // Key objects never cross a re-binding: each is freed by the library that
    // made it and re-made by the new one from its export form.
    PacketBuffer carried[3];
    // present records which slots exported successfully; only those are re-imported after the
    // re-binding.
    bool present[3] = {};
    for (int type = kKeyRSA; type <= kKeyEC; ++type)
        present[type] = keys.ExportPrivate(type, carried[type]) == 0;
    // All keys are freed while the old binding is still active.
    keys.FreeKeys();

    // Leaving FIPS unbinds first; a new library is bound only for a non-empty name.
    if (FipsLibraryActive()) BindCryptoProvider(nullptr);
    int result = library.empty() ? 0 : BindCryptoProvider(library.c_str());

    // Import results are not checked; the caller receives the binding result.
    for (int type = kKeyRSA; type <= kKeyEC; ++type)
        if (present[type]) keys.ImportPrivate(type, carried[type]);
    return result;
}

}  // namespace qv
