// SSH-2 ciphers (RFC 4253 section 6.3, RFC 4344 for the counter modes).
//
// cryptoSSH2 is the common interface and itself the "none" cipher. A cipher is
// created by name with its sizes set and no key; the key exchange calls SetKey
// and SetIV once; the packet layer then calls Encrypt or Decrypt on whole
// blocks, in place or between two areas. Nothing is buffered or padded: the
// output length is the input length and the chaining state (CBC IV, counter)
// carries over to the next call. The library context is set up on the first
// Encrypt or Decrypt and lives as long as the object, so a key or IV given
// after the first use is not picked up.
//
// Adding an algorithm: one class (usually a constructor naming the library
// cipher) and one row of CipherAlgorithms().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "crypto/CryptoHandles.h"

namespace qv {

class cryptoSSH2 {
  public:
    cryptoSSH2();  // "none": copies bytes, block size 8, no key
    virtual ~cryptoSSH2();
    cryptoSSH2(const cryptoSSH2&) = delete;
    cryptoSSH2& operator=(const cryptoSSH2&) = delete;

    // Copies KeyLength() bytes.
    virtual void SetKey(const uint8_t* key);
    // Copies IvLength() bytes; null means all zeros.
    virtual void SetIV(const uint8_t* iv);
    // Transform length bytes (a whole number of blocks) from src to dst; the
    // two may be the same area.
    virtual void Encrypt(uint8_t* dst, const uint8_t* src, size_t length);
    virtual void Decrypt(uint8_t* dst, const uint8_t* src, size_t length);

    const char* Name() const { return name_; }
    uint32_t BlockSize() const { return blockSize_; }
    uint32_t KeyLength() const { return keyLength_; }
    uint32_t IvLength() const { return blockSize_; }
    // False when the bound library does not offer the algorithm (Blowfish and
    // CAST5 without the legacy provider, anything not approved under FIPS).
    bool Available() const { return !libraryName_ || cipher_ != nullptr; }

  protected:
    // libraryName: the library's cipher name, null for "none".
    cryptoSSH2(const char* name, uint32_t blockSize, uint32_t keyLength, const char* libraryName);

    // The library transform; sets up the context on the first call.
    void Transform(uint8_t* dst, const uint8_t* src, size_t length, bool encrypt);

    static constexpr size_t kMaxKey = 256;
    static constexpr size_t kMaxIv = 256;

    const char* name_;
    uint32_t blockSize_;
    uint32_t keyLength_;
    const char* libraryName_;
    CipherPtr cipher_;
    CipherCtxPtr ctx_;
    uint8_t key_[kMaxKey] = {};
    uint8_t iv_[kMaxIv] = {};
    bool started_ = false;
};

// CBC ciphers of the library, named by their SSH names.
class cryptoAES128 : public cryptoSSH2 {
  public:
    cryptoAES128() : cryptoSSH2("aes128-cbc", 16, 16, "AES-128-CBC") {}
};
class cryptoAES192 : public cryptoSSH2 {
  public:
    cryptoAES192() : cryptoSSH2("aes192-cbc", 16, 24, "AES-192-CBC") {}
};
class cryptoAES256 : public cryptoSSH2 {
  public:
    cryptoAES256() : cryptoSSH2("aes256-cbc", 16, 32, "AES-256-CBC") {}
};
class cryptoRijndael128 : public cryptoSSH2 {
  public:
    cryptoRijndael128() : cryptoSSH2("rijndael128-cbc", 16, 16, "AES-128-CBC") {}
};
class cryptoRijndael192 : public cryptoSSH2 {
  public:
    cryptoRijndael192() : cryptoSSH2("rijndael192-cbc", 16, 24, "AES-192-CBC") {}
};
class cryptoRijndael256 : public cryptoSSH2 {
  public:
    cryptoRijndael256() : cryptoSSH2("rijndael256-cbc", 16, 32, "AES-256-CBC") {}
};
class cryptoRijndaelCBC : public cryptoSSH2 {
  public:
    cryptoRijndaelCBC() : cryptoSSH2("rijndael-cbc@lysator.liu.se", 16, 32, "AES-256-CBC") {}
};
class crypto2DES3 : public cryptoSSH2 {
  public:
    crypto2DES3() : cryptoSSH2("3des-cbc", 8, 24, "DES-EDE3-CBC") {}
};
class cryptoCAST128 : public cryptoSSH2 {
  public:
    cryptoCAST128() : cryptoSSH2("cast128-cbc", 8, 16, "CAST5-CBC") {}
};

// Blowfish CBC with a 16-byte key (the library's Blowfish takes variable key
// lengths; the context is set to the key length of the row).
class cryptoBF2 : public cryptoSSH2 {
  public:
    cryptoBF2() : cryptoSSH2("blowfish-cbc", 8, 16, "BF-CBC") {}
};

// Counter mode on AES-ECB: each 16-byte block of a call is XORed with the
// encryption of the counter block, which is then incremented as a 128-bit
// big-endian number (wrapping). The counter carries over between calls; the
// keystream position does not (a call always starts on a fresh counter
// block), so callers pass whole blocks.
class cryptoAESctr : public cryptoSSH2 {
  public:
    void SetIV(const uint8_t* iv) override;
    void Encrypt(uint8_t* dst, const uint8_t* src, size_t length) override;
    void Decrypt(uint8_t* dst, const uint8_t* src, size_t length) override;
    const uint8_t* Counter() const { return counter_; }

  protected:
    cryptoAESctr(const char* name, uint32_t keyLength, const char* ecbName)
        : cryptoSSH2(name, 16, keyLength, ecbName) {}

  private:
    void Apply(uint8_t* dst, const uint8_t* src, size_t length);

    // Counter blocks are encrypted this many at a time.
    static constexpr size_t kBatchBlocks = 64;
    uint8_t counter_[16] = {};
    uint8_t keystream_[kBatchBlocks * 16];
};

class cryptoAES128ctr : public cryptoAESctr {
  public:
    cryptoAES128ctr() : cryptoAESctr("aes128-ctr", 16, "AES-128-ECB") {}
};
class cryptoAES192ctr : public cryptoAESctr {
  public:
    cryptoAES192ctr() : cryptoAESctr("aes192-ctr", 24, "AES-192-ECB") {}
};
class cryptoAES256ctr : public cryptoAESctr {
  public:
    cryptoAES256ctr() : cryptoAESctr("aes256-ctr", 32, "AES-256-ECB") {}
};

// The cipher table: one row per SSH name.
struct CipherAlgorithm {
    const char* name;
    uint32_t blockSize;
    uint32_t keySize;
    uint32_t ivSize;
    // Authentication tag bytes of an AEAD cipher, which then needs no MAC; 0
    // for the ciphers here.
    uint32_t tagSize;
    bool fipsApproved;
    std::unique_ptr<cryptoSSH2> (*create)();
};

std::span<const CipherAlgorithm> CipherAlgorithms();
const CipherAlgorithm* FindCipherAlgorithm(std::string_view name);
// A new, unkeyed cipher for an SSH name; null for an unknown name or an
// algorithm the bound library does not offer.
std::unique_ptr<cryptoSSH2> NewCipher(std::string_view name);

}  // namespace qv
