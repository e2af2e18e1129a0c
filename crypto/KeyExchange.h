// Key agreement of the SSH key exchange: Diffie-Hellman on the fixed groups of
// RFC 4253 section 8 ("diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1")
// and ECDH on the NIST curves (RFC 5656 section 4, implemented by cryptECDH in
// HostKey.h).
//
// Per exchange the transport calls GenerateKey, ReadClientValue on the
// KEXDH_INIT / KEX_ECDH_INIT message, ComputeSharedSecret, then appends
// PutClientValue and PutServerValue to the exchange hash and PutServerValue
// to the reply. An object lives for the whole connection; every exchange makes
// a fresh ephemeral key in it.
//
// Adding a method (e.g. curve25519-sha256): one class implementing
// KeyAgreement and one row of KexAlgorithms().
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "crypto/CryptoHandles.h"
#include "crypto/Digest.h"
#include "wire/PacketBuffer.h"

namespace qv {

class KeyAgreement {
  public:
    virtual ~KeyAgreement() = default;
    // SSH name of the method and the digest of its exchange hash.
    virtual const char* KexName() const = 0;
    virtual DigestKind ExchangeHash() const = 0;
    // Makes the server's ephemeral key. 0, or -1 on failure.
    virtual int GenerateKey() = 0;
    // Reads and checks the client's public value (e, or Q_C). 0, or -1 when it
    // is missing or not valid.
    virtual int ReadClientValue(PacketBuffer& message) = 0;
    // The shared secret K as an unsigned number. 0, or -1 on failure.
    virtual int ComputeSharedSecret(BIGNUM* k) = 0;
    // The client's and the server's public values in wire form (mpint or
    // point string).
    virtual void PutClientValue(PacketBuffer& out) const = 0;
    virtual void PutServerValue(PacketBuffer& out) const = 0;
};

class cryptoDH : public KeyAgreement {
  public:
    // The exponent size the key exchange asks for: 2 x 448 = 896-bit keys.
    static constexpr int kHalfBits = 448;
    // Ephemeral keys tried before the last one is used untested.
    static constexpr int kMaxKeyAttempts = 12;

    ~cryptoDH() override;

    // Makes a new private value x of exactly 2 x halfBits bits and f = g^x
    // mod p, until f passes PubIsValid (at most 12 keys; the twelfth is used
    // untested). Does nothing when the group is missing or 2 x halfBits is
    // not below the size of p.
    void GenerateKey(int halfBits);
    int GenerateKey() override;
    int ReadClientValue(PacketBuffer& message) override;
    int ComputeSharedSecret(BIGNUM* k) override;
    void PutClientValue(PacketBuffer& out) const override;
    void PutServerValue(PacketBuffer& out) const override;
    DigestKind ExchangeHash() const override { return DigestKind::kSHA1; }

    // A public value v is valid when it is not negative, has more than one
    // bit set and is below p. 1 valid, 0 not.
    static int PubIsValid(const BIGNUM* p, const BIGNUM* v);
    int PubIsValid(const BIGNUM* v) const { return PubIsValid(p_.get(), v); }

    const BIGNUM* P() const { return p_.get(); }
    const BIGNUM* G() const { return g_.get(); }
    const BIGNUM* PublicValue() const { return f_.get(); }  // f, after GenerateKey
    const BIGNUM* ClientValue() const { return e_.get(); }  // e, after ReadClientValue

  protected:
    // primeHex and generatorHex: the group as hexadecimal text. When either
    // does not convert the object holds no group.
    cryptoDH(const char* primeHex, const char* generatorHex);

  private:
    BnPtr p_, g_;
    BnPtr x_;  // private value
    BnPtr f_;  // g^x mod p
    BnPtr e_;  // client's value
};

// Oakley Group 2, the 1024-bit MODP group of RFC 2409 section 6.2.
class cryptoDHGroup1 : public cryptoDH {
  public:
    cryptoDHGroup1();
    const char* KexName() const override { return "diffie-hellman-group1-sha1"; }
};

// The 2048-bit MODP group 14 of RFC 3526 section 3.
class cryptoDHGroup14 : public cryptoDH {
  public:
    cryptoDHGroup14();
    const char* KexName() const override { return "diffie-hellman-group14-sha1"; }
};

// The key exchange table, in the order the server advertises it.
struct KexAlgorithm {
    const char* name;
    DigestKind hash;
    std::unique_ptr<KeyAgreement> (*create)();
};

std::span<const KexAlgorithm> KexAlgorithms();
const KexAlgorithm* FindKexAlgorithm(std::string_view name);
std::unique_ptr<KeyAgreement> NewKeyAgreement(std::string_view name);

}  // namespace qv
