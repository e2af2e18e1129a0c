/*
 * Implements the SSH cipher objects over the bound library's EVP cipher calls, and the table that
 * creates them by name. NewCipher looks up a row, builds the object through the row's create
 * function, and rejects it when the library lacks the algorithm. The base class's Transform sets
 * up one library context lazily and runs the block transform. The counter-mode classes reuse it in
 * ECB mode to encrypt counter blocks, which they XOR into the data.
 */
#include "crypto/Cipher.h"

#include <cstring>

#include "wire/PacketBuffer.h"

namespace qv {

cryptoSSH2::cryptoSSH2() : cryptoSSH2("none", 8, 0, nullptr) {}

cryptoSSH2::cryptoSSH2(const char* name, uint32_t blockSize, uint32_t keyLength,
                       const char* libraryName)
    : name_(name), blockSize_(blockSize), keyLength_(keyLength), libraryName_(libraryName) {
    // A failed fetch leaves cipher_ null, which makes Available false and makes the later set-up
    // fail.
    if (libraryName_) cipher_.reset(Crypto().EVP_CIPHER_fetch(nullptr, libraryName_, nullptr));
}

cryptoSSH2::~cryptoSSH2() {
    SecureWipe(key_, sizeof key_);
    SecureWipe(iv_, sizeof iv_);
}

void cryptoSSH2::SetKey(const uint8_t* key) {
    // A null key is ignored and the previous key stays.
    if (key) std::memcpy(key_, key, keyLength_);
}

void cryptoSSH2::SetIV(const uint8_t* iv) {
    if (iv)
        std::memcpy(iv_, iv, IvLength());
    else
        std::memset(iv_, 0, IvLength());
}

void cryptoSSH2::Transform(uint8_t* dst, const uint8_t* src, size_t length, bool encrypt) {
    if (!libraryName_) {
        // The none cipher only copies; memmove allows the two areas to overlap.
        if (dst != src && length) std::memmove(dst, src, length);
        return;
    }
    const CryptoTable& c = Crypto();
    if (!started_) {
        // started_ is set before the set-up, so a failed set-up is not retried: ctx_ stays null
        // and every later call returns without writing dst. The direction is fixed by the first
        // call's encrypt flag.
        started_ = true;
        ctx_.reset(c.EVP_CIPHER_CTX_new());
        // The first init picks the cipher and the direction. The key length is set before the key
        // is loaded, which the variable-length Blowfish key needs. The second init, given -1,
        // loads key and IV and keeps the direction.
        if (!ctx_ || !cipher_ ||
            c.EVP_CipherInit_ex(ctx_.get(), cipher_.get(), nullptr, nullptr, nullptr,
                                encrypt ? 1 : 0) != 1 ||
            c.EVP_CIPHER_CTX_set_key_length(ctx_.get(), static_cast<int>(keyLength_)) != 1 ||
            c.EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key_, iv_, -1) != 1) {
            ctx_.reset();
        } else {
            // The plain block transform: no padding, no final block.
            c.EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
        }
    }
    if (!ctx_) return;
    // The update never holds bytes back without padding; the library takes
    // int lengths, so very long inputs go in pieces.
    while (length > 0) {
        // Each piece is at most 2^30 bytes, which fits in an int.
        int piece = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
        int out = 0;
        c.EVP_CipherUpdate(ctx_.get(), dst, &out, src, piece);
        dst += piece;
        src += piece;
        length -= static_cast<size_t>(piece);
    }
}

void cryptoSSH2::Encrypt(uint8_t* dst, const uint8_t* src, size_t length) {
    Transform(dst, src, length, true);
}

void cryptoSSH2::Decrypt(uint8_t* dst, const uint8_t* src, size_t length) {
    Transform(dst, src, length, false);
}

void cryptoAESctr::SetIV(const uint8_t* iv) {
    // The counter block takes the place of the IV; an ECB context uses no IV, so iv_ plays no part
    // here.
    if (iv)
        std::memcpy(counter_, iv, sizeof counter_);
    else
        std::memset(counter_, 0, sizeof counter_);
}

void cryptoAESctr::Encrypt(uint8_t* dst, const uint8_t* src, size_t length) {
    Apply(dst, src, length);
}

void cryptoAESctr::Decrypt(uint8_t* dst, const uint8_t* src, size_t length) {
    Apply(dst, src, length);
}

void cryptoAESctr::Apply(uint8_t* dst, const uint8_t* src, size_t length) {
    while (length > 0) {
        // Lay out the next counter blocks, advancing the counter once per block.
        size_t blocks = (length + 15) / 16;
        if (blocks > kBatchBlocks) blocks = kBatchBlocks;
        for (size_t b = 0; b < blocks; ++b) {
            std::memcpy(keystream_ + 16 * b, counter_, 16);
            // Increments from the last byte, carrying while a byte wraps to zero: ...00 FF becomes
            // ...01 00.
            for (int i = 15; i >= 0 && ++counter_[i] == 0; --i) {
            }
        }
        size_t bytes = blocks * 16;
        // ECB-encrypting the counter blocks in place turns them into keystream, so Encrypt and
        // Decrypt both use encryption.
        Transform(keystream_, keystream_, bytes, true);
        size_t n = length < bytes ? length : bytes;
        size_t i = 0;
        // Eight bytes at a time through memcpy, so no pointer needs alignment; the tail goes byte
        // by byte.
        for (; i + 8 <= n; i += 8) {
            uint64_t a, k;
            std::memcpy(&a, src + i, 8);
            std::memcpy(&k, keystream_ + i, 8);
            a ^= k;
            std::memcpy(dst + i, &a, 8);
        }
        for (; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ keystream_[i]);
        dst += n;
        src += n;
        length -= n;
    }
    SecureWipe(keystream_, sizeof keystream_);
}

namespace {

template <typename T>
std::unique_ptr<cryptoSSH2> Make() {
    return std::make_unique<T>();
}

// Order is irrelevant to negotiation (the client's order decides); it is the
// order in which the server advertises its "any cipher" list.
const CipherAlgorithm kCiphers[] = {
    {"none", 8, 0, 8, 0, false, Make<cryptoSSH2>},
    {"aes128-cbc", 16, 16, 16, 0, true, Make<cryptoAES128>},
    {"aes128-ctr", 16, 16, 16, 0, true, Make<cryptoAES128ctr>},
    {"3des-cbc", 8, 24, 8, 0, true, Make<crypto2DES3>},
    {"blowfish-cbc", 8, 16, 8, 0, false, Make<cryptoBF2>},
    {"aes192-cbc", 16, 24, 16, 0, true, Make<cryptoAES192>},
    {"aes192-ctr", 16, 24, 16, 0, true, Make<cryptoAES192ctr>},
    {"aes256-cbc", 16, 32, 16, 0, true, Make<cryptoAES256>},
    {"aes256-ctr", 16, 32, 16, 0, true, Make<cryptoAES256ctr>},
    {"rijndael128-cbc", 16, 16, 16, 0, true, Make<cryptoRijndael128>},
    {"rijndael192-cbc", 16, 24, 16, 0, true, Make<cryptoRijndael192>},
    {"rijndael256-cbc", 16, 32, 16, 0, true, Make<cryptoRijndael256>},
    {"rijndael-cbc@lysator.liu.se", 16, 32, 16, 0, true, Make<cryptoRijndaelCBC>},
    {"cast128-cbc", 8, 16, 8, 0, false, Make<cryptoCAST128>},
};

}  // namespace

std::span<const CipherAlgorithm> CipherAlgorithms() {
    return kCiphers;
}

const CipherAlgorithm* FindCipherAlgorithm(std::string_view name) {
    // An exact, case-sensitive match on the SSH name.
    for (const CipherAlgorithm& a : kCiphers)
        if (name == a.name) return &a;
    return nullptr;
}

std::unique_ptr<cryptoSSH2> NewCipher(std::string_view name) {
    const CipherAlgorithm* a = FindCipherAlgorithm(name);
    if (!a) return nullptr;
    std::unique_ptr<cryptoSSH2> cipher = a->create();
    // The row exists, but the library may not provide the algorithm; the object is then freed and
    // null is returned.
    if (!cipher->Available()) return nullptr;
    return cipher;
}

}  // namespace qv
