// SSH-2 MACs (RFC 4253 section 6.4, RFC 6668): HMAC over the packet sequence
// number and the unencrypted packet.
//
// cryptoMAC is the common interface and itself the "none" MAC (length 0, never
// computes). A MAC is created by name with its lengths set and no key; the key
// exchange calls SetKey; the packet layer calls Compute per packet.
//
// Adding an algorithm: one class (a constructor naming the digest) and one row
// of MacAlgorithms().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "crypto/CryptoHandles.h"
#include "crypto/Digest.h"

namespace qv {

class cryptoMAC {
  public:
    cryptoMAC();  // "none"
    virtual ~cryptoMAC();
    cryptoMAC(const cryptoMAC&) = delete;
    cryptoMAC& operator=(const cryptoMAC&) = delete;

    // HMAC of the sequence number (4 bytes big-endian) followed by the data.
    // Returns MacLength() bytes inside the object, valid until the next call,
    // or null when no key is set or the MAC could not be computed.
    virtual const uint8_t* Compute(uint32_t sequence, const uint8_t* data, size_t length);

    // Takes KeyLength() bytes; null removes the key.
    void SetKey(const uint8_t* key);

    const char* Name() const { return name_; }
    uint32_t KeyLength() const { return keyLength_; }
    uint32_t MacLength() const { return macLength_; }
    bool HasKey() const { return ctx_ != nullptr; }
    // False when the bound library lacks the digest (MD5 under FIPS).
    bool Available() const { return !digestName_ || keyLength_ != 0; }

  protected:
    // macLength 0 means the digest's full output.
    cryptoMAC(const char* name, DigestKind digest, uint32_t macLength);

    static constexpr size_t kMaxOutput = 64;

    uint8_t output_[kMaxOutput] = {};
    MacCtxPtr ctx_;  // keyed HMAC context, null without key
    const char* name_;
    uint32_t keyLength_ = 0;
    uint32_t macLength_ = 0;
    const char* digestName_ = nullptr;  // library name, null for "none"
};

class cryptoSHA1 : public cryptoMAC {
  public:
    cryptoSHA1() : cryptoMAC("hmac-sha1", DigestKind::kSHA1, 0) {}
};
class cryptoSHA1_96 : public cryptoMAC {
  public:
    cryptoSHA1_96() : cryptoMAC("hmac-sha1-96", DigestKind::kSHA1, 12) {}
};
class cryptoSHA2_256 : public cryptoMAC {
  public:
    cryptoSHA2_256() : cryptoMAC("hmac-sha2-256", DigestKind::kSHA256, 0) {}
};
class cryptoSHA2_512 : public cryptoMAC {
  public:
    cryptoSHA2_512() : cryptoMAC("hmac-sha2-512", DigestKind::kSHA512, 0) {}
};
class cryptoMD5 : public cryptoMAC {
  public:
    cryptoMD5() : cryptoMAC("hmac-md5", DigestKind::kMD5, 0) {}
};

// The MAC table: one row per SSH name.
struct MacAlgorithm {
    const char* name;
    uint32_t keySize;
    uint32_t macSize;
    // MAC over the encrypted packet (the "-etm@openssh.com" family); false
    // for every MAC here.
    bool encryptThenMac;
    bool fipsApproved;
    std::unique_ptr<cryptoMAC> (*create)();
};

std::span<const MacAlgorithm> MacAlgorithms();
const MacAlgorithm* FindMacAlgorithm(std::string_view name);
// A new, unkeyed MAC for an SSH name; null for an unknown name or a digest the
// bound library does not offer.
std::unique_ptr<cryptoMAC> NewMac(std::string_view name);

}  // namespace qv
