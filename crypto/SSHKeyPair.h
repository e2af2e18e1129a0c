// CSSHKeyPair: the host key store. Holds at most one RSA, one DSA and one
// ECDSA private key; generates them, saves and loads PEM files, exports and
// imports a compact binary form, and gives the public key blob, its text
// forms and its fingerprint. The server object owns one store: algorithm
// negotiation asks it which host-key algorithms it can offer, and the key
// exchange asks it for a signer.
//
// Operations return 0 or one of the error numbers below. Texts are byte
// strings, one character per byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/CMyClassFactory.h"
#include "crypto/CryptoHandles.h"
#include "crypto/HostKey.h"
#include "wire/PacketBuffer.h"

namespace qv {

inline constexpr int kErrPasswordTooShort =
    30000;  // "Password too short. It should be at least 4 bytes."
inline constexpr int kErrCreateFile = 30001;   // "Failed to create file on disk."
inline constexpr int kErrKeyType = 30002;      // "Invalid key type."
inline constexpr int kErrWriteKey = 30003;     // "Failed to write key."
inline constexpr int kErrGenerateKey = 30004;  // "Failed to generate new key."
inline constexpr int kErrOpenKeyFile = 30005;  // "Failed to open key file."
inline constexpr int kErrImportKey = 30006;    // "Failed to import key from file."
inline constexpr int kErrKeyFormat = 30007;    // "Unknown key format."
inline constexpr int kErrNoKeys = 30010;       // "Keys not loaded or generated."

// Hash kinds of the fingerprint operations (anything else means MD5).
inline constexpr int kFingerprintMD5 = 0;
inline constexpr int kFingerprintSHA1 = 1;

class CSSHKeyPair : public CMyClassFactory {
  public:
    static constexpr int16_t kDefaultBits = 1024;
    static constexpr size_t kMinPassword = 4;
    static constexpr size_t kSsh2LineLength = 70;

    CSSHKeyPair() = default;
    ~CSSHKeyPair() override = default;

    // "bits e n" of the RSA key, in decimal (kErrKeyType without RSA key).
    int PublicKeySSH1(std::string& text) const;
    // RFC 4716 text: BEGIN line, the base64 blob in lines of 70 characters,
    // END line, every line ending in CR LF (kErrKeyType without key).
    int PublicKeySSH2(int type, std::string& text) const;
    // "<algorithm> <base64 blob>", no comment, no line end (kErrKeyType).
    int PublicKeyOpenSSH(int type, std::string& text) const;

    int PublicBlobBytes(int type, std::vector<uint8_t>& blob) const;  // kErrNoKeys
    int PublicBlobText(int type, std::string& text) const;            // kErrNoKeys

    // Private export form (SSH wire types):
    //   RSA: string "ssh-rsa", mpint n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p
    //   DSA: string "ssh-dss", mpint p, q, g, y, x
    //   EC:  string "ecdsa-sha2-nistpN", string "nistpN", mpint scalar, string point
    int ExportPrivate(int type, PacketBuffer& out) const;  // kErrNoKeys
    int ExportPrivateBytes(int type, std::vector<uint8_t>& data) const;
    int ExportPrivateText(int type, std::string& text) const;
    // Replaces the key of that type; kErrKeyType for a wrong type, name, curve
    // or malformed data.
    int ImportPrivate(int type, PacketBuffer& in);
    int ImportPrivateBytes(int type, std::span<const uint8_t> data);
    int ImportPrivateText(int type, std::string_view text);

    // MD5 (16 bytes) or, with kind 1, SHA-1 (20 bytes) of the public key blob.
    int FingerprintBytes(int type, std::optional<int> hashKind, std::vector<uint8_t>& digest) const;
    int FingerprintText(int type, std::optional<int> hashKind, std::string& text) const;

    // Writes the key in the traditional PEM form of its type, with mode 0600;
    // a non-empty password (at least 4 characters) encrypts it with
    // AES-128-CBC.
    int Save(int type, const std::string& file, const std::optional<std::string>& password) const;
    // Reads any PEM private key the library accepts (traditional or PKCS #8,
    // encrypted or not) and puts it in the slot of its type.
    int Load(const std::string& file, const std::optional<std::string>& password);
    // RSA (public exponent 35) or DSA of the given size, default 1024; EC on
    // the curve of that size (256, 384, 521; anything else fails).
    int Generate(int type, std::optional<int> bits);
    // Size of the key of that type (EC: the curve's size); 1024, 1024 and 256
    // before any key. kErrNoKeys for a type other than 0-2.
    int GetBits(int type, int16_t& bits) const;

    // For the server component.
    bool HasKey(int type) const { return Key(type) != nullptr; }
    bool HasAnyKey() const { return keys_[0] || keys_[1] || keys_[2]; }
    EVP_PKEY* Key(int type) const;
    // Library curve id of the EC key; 0 without one, -1 for a curve that is
    // not one of the three SSH curves (such a key is never offered or used).
    int EcCurveId() const { return ecCurve_; }
    // The host-key algorithms the loaded keys serve, comma-separated, in the
    // order RSA, DSA, ECDSA.
    std::string HostKeyAlgorithmList() const;
    // A signer bound to the key that serves algorithm; null when none does.
    std::unique_ptr<cryptoKEX> Signer(std::string_view algorithm) const;
    void FreeKeys();

  private:
    static bool ValidType(int type) { return type >= kKeyRSA && type <= kKeyEC; }
    // The public-key object of a loaded key (null for no key or an unknown curve).
    std::unique_ptr<cryptoKEX> PublicKeyObject(int type) const;
    // Records an EC key read from a file, recovering a named curve from
    // explicit parameters.
    int AdoptLoadedEcKey(PkeyPtr key);

    PkeyPtr keys_[3];
    int ecCurve_ = 0;
    int16_t rsaBits_ = kDefaultBits;
    int16_t dsaBits_ = kDefaultBits;
    int16_t ecBits_ = 256;
};

// Put of the server object's FipsLibrary property. While the server runs:
// kErrFipsServerRunning, nothing changes. A non-empty name while FIPS is
// already active, or an empty one while it is off, changes nothing. Otherwise
// every loaded host key is carried across the re-binding in its private
// export form (freed through the old binding, re-made through the new one),
// FIPS is switched off if active and the named library bound if the name is
// not empty; the result of that binding is returned.
int SwitchFipsLibrary(CSSHKeyPair& keys, bool serverRunning, const std::string& library);

// Standard base64 with padding, no line breaks.
std::string Base64Encode(std::span<const uint8_t> data);

}  // namespace qv
