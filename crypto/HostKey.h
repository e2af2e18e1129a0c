// Host-key and user-key signature algorithms (RFC 4253 section 6.6, RFC 5656
// section 3): "ssh-rsa", "ssh-dss" and "ecdsa-sha2-nistp256/384/521".
//
// A cryptoKEX object holds one library key (or none, until SetPublicBlob
// imports a client's key). It exports its public key blob (K_S of the key
// exchange), signs the exchange hash with the server's host key and verifies a
// client's signature during public-key user authentication. Every blob is
// built and parsed with PacketBuffer; a parse error is a plain failure result.
//
// Adding an algorithm (e.g. rsa-sha2-256, ssh-ed25519): one class and one row
// of HostKeyAlgorithms().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/CryptoHandles.h"
#include "crypto/EcCurves.h"
#include "crypto/KeyExchange.h"
#include "wire/PacketBuffer.h"

namespace qv {

// Key types of the key store.
enum KeyType : int { kKeyRSA = 0, kKeyDSA = 1, kKeyEC = 2 };

class cryptoKEX {
  public:
    virtual ~cryptoKEX();
    cryptoKEX(const cryptoKEX&) = delete;
    cryptoKEX& operator=(const cryptoKEX&) = delete;

    // 1 only for a valid signature blob over data; anything else is invalid.
    virtual int Verify(const uint8_t* sig, size_t sigLength, const uint8_t* data,
                       size_t dataLength);
    // Signs data: 0 with the signature blob in out, -1 on failure. A 0 result
    // with an empty blob also counts as failure.
    virtual int Sign(std::vector<uint8_t>& out, const uint8_t* data, size_t dataLength);
    // The public key blob, rebuilt in the object's own buffer on each call.
    virtual PacketBuffer& GetPublicBlob() = 0;
    // Imports a public key from a buffer positioned at a blob: 1 imported, 0 not.
    virtual int SetPublicBlob(PacketBuffer& blob);
    // 1 when other is of the same algorithm and holds the same public key.
    virtual int Equals(const cryptoKEX& other) const;

    const char* Name() const { return name_; }
    bool HasKey() const { return key_ != nullptr; }
    EVP_PKEY* Key() const { return key_.get(); }

  protected:
    // key may be null; a non-null key gains one reference held by the object.
    cryptoKEX(const char* name, EVP_PKEY* key);

    PacketBuffer blob_;
    const char* name_;
    PkeyPtr key_;
};

class cryptoDSS : public cryptoKEX {
  public:
    cryptoDSS() : cryptoDSS(nullptr) {}
    explicit cryptoDSS(EVP_PKEY* key) : cryptoKEX("ssh-dss", key) {}
    int Verify(const uint8_t* sig, size_t sigLength, const uint8_t* data,
               size_t dataLength) override;
    int Sign(std::vector<uint8_t>& out, const uint8_t* data, size_t dataLength) override;
    PacketBuffer& GetPublicBlob() override;
    int SetPublicBlob(PacketBuffer& blob) override;
    int Equals(const cryptoKEX& other) const override;
};

class cryptoRSA : public cryptoKEX {
  public:
    // Keys with a modulus below this are refused for verification.
    static constexpr int kMinVerifyBits = 768;

    cryptoRSA() : cryptoRSA(nullptr) {}
    explicit cryptoRSA(EVP_PKEY* key) : cryptoKEX("ssh-rsa", key) {}
    int Verify(const uint8_t* sig, size_t sigLength, const uint8_t* data,
               size_t dataLength) override;
    int Sign(std::vector<uint8_t>& out, const uint8_t* data, size_t dataLength) override;
    PacketBuffer& GetPublicBlob() override;
    int SetPublicBlob(PacketBuffer& blob) override;
    int Equals(const cryptoKEX& other) const override;
};

// ECDSA on one curve, and ECDH on the same curve for the key exchange
// ("ecdh-sha2-nistp256/384/521", RFC 5656 section 4).
class cryptECDH : public cryptoKEX, public KeyAgreement {
  public:
    int Verify(const uint8_t* sig, size_t sigLength, const uint8_t* data,
               size_t dataLength) override;
    int Sign(std::vector<uint8_t>& out, const uint8_t* data, size_t dataLength) override;
    PacketBuffer& GetPublicBlob() override;
    int SetPublicBlob(PacketBuffer& blob) override;
    int Equals(const cryptoKEX& other) const override;

    const EcCurve& Curve() const { return curve_; }
    int CurveId() const { return curve_.nid; }
    DigestKind Digest() const { return curve_.digest; }

    // Key agreement: a fresh ephemeral key per exchange; the client's point
    // Q_C is read with GetECPoint and must pass ECPublicKeyIsValid.
    const char* KexName() const override { return curve_.kexName; }
    DigestKind ExchangeHash() const override { return curve_.digest; }
    int GenerateKey() override;
    int ReadClientValue(PacketBuffer& message) override;
    int ComputeSharedSecret(BIGNUM* k) override;
    void PutClientValue(PacketBuffer& out) const override;
    void PutServerValue(PacketBuffer& out) const override;

  protected:
    cryptECDH(const EcCurve& curve, EVP_PKEY* key);

  private:
    const EcCurve& curve_;
    PkeyPtr ephemeral_;                 // the server's key of the current exchange
    std::vector<uint8_t> clientPoint_;  // Q_C as received
    std::vector<uint8_t> serverPoint_;  // Q_S
};

class cryptECDH256 : public cryptECDH {
  public:
    explicit cryptECDH256(EVP_PKEY* key = nullptr);
};
class cryptECDH384 : public cryptECDH {
  public:
    explicit cryptECDH384(EVP_PKEY* key = nullptr);
};
class cryptECDH521 : public cryptECDH {
  public:
    explicit cryptECDH521(EVP_PKEY* key = nullptr);
};

// The host-key algorithm table. keyType and curveNid say which key of the key
// store an algorithm signs with (curveNid 0: any curve / not EC).
struct HostKeyAlgorithm {
    const char* name;
    int keyType;
    int curveNid;
    // A signer bound to key, or an empty verifier when key is null.
    std::unique_ptr<cryptoKEX> (*create)(EVP_PKEY* key);
};

std::span<const HostKeyAlgorithm> HostKeyAlgorithms();
const HostKeyAlgorithm* FindHostKeyAlgorithm(std::string_view name);

// A verifier for a client's public key as presented in a "publickey"
// authentication request: "ssh-rsa", "ssh-dss" and the ECDSA names take an SSH
// public key blob; "x509v3-sign-rsa" and "x509v3-sign-dss" take a DER X.509
// certificate whose key must be RSA, respectively DSA. Null when the name is
// unknown or the blob does not give a key.
std::unique_ptr<cryptoKEX> NewPublicKeyVerifier(std::string_view algorithm,
                                                std::span<const uint8_t> blob);

namespace detail {
// Right-aligns a signature of up to width bytes into exactly width bytes,
// zero-filling on the left; false when it is longer.
bool RightAlign(std::vector<uint8_t>& sig, size_t width);
// The 40-byte r||s form of an "x509v3-sign-dss" DER Dss-Sig-Value; false when
// the DER would need bytes outside sig or a value longer than 20 bytes.
bool DssDerTo40(std::string_view sig, uint8_t out[40]);
}  // namespace detail

}  // namespace qv
