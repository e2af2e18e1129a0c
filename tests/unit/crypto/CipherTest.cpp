/*
 * Checks the SSH cipher objects against published vectors and against each other. CBC and CTR
 * objects keep their chaining state or counter between Encrypt and Decrypt calls, so several tests
 * split data into whole-block calls and require the same bytes as a single call. RunCipher gives
 * each check a fresh object from NewCipher, keyed with SetKey and then SetIV before any data. The
 * counter tests use the concrete AES classes so they can read Counter. The last test walks the
 * CipherAlgorithms table and checks each row against the object it creates.
 */
#include "crypto/Cipher.h"

#include <gtest/gtest.h>

#include <cstring>

#include "CryptoTestUtil.h"

namespace qv {
namespace {

using test::Hex;
using test::Unhex;

// Every field except the names is hex, with spaces between groups; these strings go to Unhex as
// written.
struct KnownAnswer {
    const char* source;
    const char* cipher;
    const char* key;
    const char* iv;  // IV, or the initial counter block
    const char* plain;
    const char* encrypted;
};

// Four 16-byte blocks shared by the three CBC vectors from that source.
const char kSp800Plain[] =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char kSp800Iv[] = "000102030405060708090a0b0c0d0e0f";
// Two blocks, used by the CTR vectors with their own key and counter block.
const char kRfc3686Plain[] = "000102030405060708090A0B0C0D0E0F 101112131415161718191A1B1C1D1E1F";

// Each row is checked in both directions, encryption and decryption, with a fresh object for each.
const KnownAnswer kVectors[] = {
    // NIST SP 800-38A F.2.1, F.2.3, F.2.5 (CBC).
    {"SP 800-38A F.2.1", "aes128-cbc", "2b7e151628aed2a6abf7158809cf4f3c", kSp800Iv, kSp800Plain,
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"SP 800-38A F.2.3", "aes192-cbc", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", kSp800Iv,
     kSp800Plain,
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
    {"SP 800-38A F.2.5", "aes256-cbc",
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kSp800Iv, kSp800Plain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    // The rijndael names are the same ciphers.
    {"SP 800-38A F.2.1", "rijndael128-cbc", "2b7e151628aed2a6abf7158809cf4f3c", kSp800Iv,
     kSp800Plain,
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"SP 800-38A F.2.3", "rijndael192-cbc", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     kSp800Iv, kSp800Plain,
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
    {"SP 800-38A F.2.5", "rijndael256-cbc",
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kSp800Iv, kSp800Plain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"SP 800-38A F.2.5", "rijndael-cbc@lysator.liu.se",
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kSp800Iv, kSp800Plain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    // RFC 3686 test vectors #2, #5, #8 (the counter block is nonce || IV || 1).
    {"RFC 3686 #2", "aes128-ctr", "7E24067817FAE0D743D6CE1F32539163",
     "006CB6DBC0543B59DA48D90B00000001", kRfc3686Plain,
     "5104A106168A72D9790D41EE8EDAD388 EB2E1EFC46DA57C8FCE630DF9141BE28"},
    {"RFC 3686 #5", "aes192-ctr", "7C5CB2401B3DC33C19E7340819E0F69C678C3DB8E6F6A91A",
     "0096B03B020C6EADC2CB500D00000001", kRfc3686Plain,
     "453243FC609B23327EDFAAFA7131CD9F 8490701C5AD4A79CFC1FE0FF42F4FB00"},
    {"RFC 3686 #8", "aes256-ctr",
     "F6D66D6BD52D59BB0796365879EFF886C66DD51A5B6A99744B50590C87A23884",
     "00FAAC24C1585EF15A43D87500000001", kRfc3686Plain,
     "F05E231B3894612C49EE000B804EB2A9 B8306B508F839D6A5530831D9344AF1C"},
    // Eric Young's Blowfish CBC vector ("7654321 Now is the time for " and
    // its terminating zero, zero-padded to 32 bytes).
    {"Blowfish CBC (E. Young)", "blowfish-cbc", "0123456789ABCDEFF0E1D2C3B4A59687",
     "FEDCBA9876543210", "37363534333231204E6F77206973207468652074696D6520666F722000000000",
     "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC"},
};

// Encrypts in one call with a fresh object.
std::vector<uint8_t> RunCipher(const char* name, const std::vector<uint8_t>& key,
                               const std::vector<uint8_t>& iv, std::vector<uint8_t> data,
                               bool encrypt) {
    std::unique_ptr<cryptoSSH2> c = NewCipher(name);
    EXPECT_NE(c, nullptr) << name;
    // An unknown name fails the test and returns empty, so nothing is called through a null
    // pointer.
    if (!c) return {};
    // SetKey and SetIV take bare pointers, so the vectors must supply the cipher's full key and IV
    // lengths.
    c->SetKey(key.data());
    c->SetIV(iv.data());
    // Works in place: source and destination are the same buffer.
    if (encrypt)
        c->Encrypt(data.data(), data.data(), data.size());
    else
        c->Decrypt(data.data(), data.data(), data.size());
    return data;
}

TEST(Cipher, PublishedVectors) {
    for (const KnownAnswer& v : kVectors) {
        SCOPED_TRACE(std::string(v.source) + " " + v.cipher);
        auto key = Unhex(v.key), iv = Unhex(v.iv), plain = Unhex(v.plain);
        auto encrypted = Unhex(v.encrypted);
        // Hex strings are compared so that a failure prints readable bytes.
        EXPECT_EQ(Hex(RunCipher(v.cipher, key, iv, plain, true)), Hex(encrypted));
        EXPECT_EQ(Hex(RunCipher(v.cipher, key, iv, encrypted, false)), Hex(plain));
    }
}

// CBC test data made from a published single-block (ECB) vector: with a zero
// IV, plaintext block i XORed with ciphertext block i-1 makes the CBC input of
// block i the published plaintext, so the CBC output is the published
// ciphertext block by block.
std::vector<uint8_t> ChainPlaintext(const std::vector<uint8_t>& plain,
                                    const std::vector<uint8_t>& cipher, size_t block) {
    // With block 8, bytes 8 to 15 are XORed with cipher bytes 0 to 7, bytes 16 to 23 with 8 to 15,
    // and so on. The first block stays as published because the IV is zero.
    std::vector<uint8_t> out = plain;
    for (size_t i = block; i < out.size(); ++i) out[i] ^= cipher[i - block];
    return out;
}

TEST(Cipher, TripleDesAndCast5FromPublishedBlockVectors) {
    // Eight zero bytes, since both ciphers here have 8-byte blocks.
    const std::vector<uint8_t> zeroIv(8, 0);
    {
        // NIST SP 800-67 Rev. 1, appendix B: "The qufck brown fox jump".
        auto key = Unhex("0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123");
        auto plain = Unhex("5468652071756663 6B2062726F776E20 666F78206A756D70");
        auto cipher = Unhex("A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900");
        auto chained = ChainPlaintext(plain, cipher, 8);
        EXPECT_EQ(Hex(RunCipher("3des-cbc", key, zeroIv, chained, true)), Hex(cipher));
        // Decrypting the published ciphertext must give back the chained input, not the published
        // plaintext.
        EXPECT_EQ(Hex(RunCipher("3des-cbc", key, zeroIv, cipher, false)), Hex(chained));
    }
    {
        // RFC 2144 appendix B.1, 128-bit key; the block is repeated to chain.
        auto key = Unhex("0123456712345678234567893456789A");
        auto block = Unhex("0123456789ABCDEF");
        auto cipherBlock = Unhex("238B4FE5847E44B2");
        // Two copies of the block and of its ciphertext, so the CBC input of the second block is
        // checked too.
        std::vector<uint8_t> plain = block, cipher = cipherBlock;
        plain.insert(plain.end(), block.begin(), block.end());
        cipher.insert(cipher.end(), cipherBlock.begin(), cipherBlock.end());
        auto chained = ChainPlaintext(plain, cipher, 8);
        EXPECT_EQ(Hex(RunCipher("cast128-cbc", key, zeroIv, chained, true)), Hex(cipher));
        EXPECT_EQ(Hex(RunCipher("cast128-cbc", key, zeroIv, cipher, false)), Hex(chained));
    }
}

TEST(Cipher, CounterCarriesOverWholeBlockCalls) {
    auto key = Unhex("7E24067817FAE0D743D6CE1F32539163");
    auto counter = Unhex("006CB6DBC0543B59DA48D90B00000001");
    auto plain = Unhex(kRfc3686Plain);

    // Two objects with the same key and counter block: one encrypts 32 bytes in one call, the
    // other in two 16-byte calls.
    cryptoAES128ctr one, two;
    one.SetKey(key.data());
    one.SetIV(counter.data());
    two.SetKey(key.data());
    two.SetIV(counter.data());
    std::vector<uint8_t> a(32), b(32);
    one.Encrypt(a.data(), plain.data(), 32);
    two.Encrypt(b.data(), plain.data(), 16);
    two.Encrypt(b.data() + 16, plain.data() + 16, 16);
    EXPECT_EQ(Hex(a), Hex(b));
    EXPECT_EQ(Hex(a),
              Hex(Unhex("5104A106168A72D9790D41EE8EDAD388EB2E1EFC46DA57C8FCE630DF9141BE28")));
    // The counter started at ...0001 and two blocks used it, so both objects now hold ...0003, the
    // counter for the next block.
    EXPECT_EQ(Hex(one.Counter(), 16), "006cb6dbc0543b59da48d90b00000003");
    EXPECT_EQ(Hex(two.Counter(), 16), "006cb6dbc0543b59da48d90b00000003");

    // Longer than one internal batch of counter blocks.
    std::vector<uint8_t> big(16 * 100, 0x5A), once(big.size()), pieces(big.size());
    // 1600 bytes make 100 blocks. Pieces of 7 blocks give 14 full calls and a last call of 2
    // blocks, so call edges fall inside the internal batches.
    cryptoAES256ctr x, y;
    auto key32 = Unhex("F6D66D6BD52D59BB0796365879EFF886C66DD51A5B6A99744B50590C87A23884");
    x.SetKey(key32.data());
    y.SetKey(key32.data());
    x.SetIV(counter.data());
    y.SetIV(counter.data());
    x.Encrypt(once.data(), big.data(), big.size());
    for (size_t off = 0; off < big.size(); off += 16 * 7) {
        size_t n = std::min<size_t>(16 * 7, big.size() - off);
        y.Encrypt(pieces.data() + off, big.data() + off, n);
    }
    EXPECT_EQ(Hex(once), Hex(pieces));
}

TEST(Cipher, CounterOfAllOnesWraps) {
    auto key = Unhex("000102030405060708090a0b0c0d0e0f");
    std::vector<uint8_t> ones(16, 0xFF), zeros(16, 0), data(32, 0), out(32);
    cryptoAES128ctr c;
    c.SetKey(key.data());
    // A counter of sixteen 0xFF bytes: one block must carry through every byte and wrap it to all
    // zeros.
    c.SetIV(ones.data());
    c.Encrypt(out.data(), data.data(), 16);
    EXPECT_EQ(Hex(c.Counter(), 16), Hex(zeros));
    c.Encrypt(out.data() + 16, data.data() + 16, 16);

    // The second block's keystream is that of counter zero.
    cryptoAES128ctr fromZero;
    fromZero.SetKey(key.data());
    // A null IV is taken as a zero counter, and the comparison below relies on that.
    fromZero.SetIV(nullptr);
    std::vector<uint8_t> z(16);
    fromZero.Encrypt(z.data(), data.data(), 16);
    EXPECT_EQ(Hex(out.data() + 16, 16), Hex(z));
    // And the first is AES(FF..FF).
    std::unique_ptr<cryptoSSH2> ecbCheck = NewCipher("aes128-cbc");
    ecbCheck->SetKey(key.data());
    ecbCheck->SetIV(nullptr);  // CBC with a zero IV on one block is ECB
    std::vector<uint8_t> e(16);
    ecbCheck->Encrypt(e.data(), ones.data(), 16);
    EXPECT_EQ(Hex(out.data(), 16), Hex(e));
}

TEST(Cipher, CbcDecryptReturnsEveryByteAndChainsAcrossCalls) {
    auto key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
    auto iv = Unhex(kSp800Iv);
    auto plain = Unhex(kSp800Plain);
    auto encrypted = RunCipher("aes128-cbc", key, iv, plain, true);

    // 16 bytes in, 16 bytes out: nothing is held back for padding.
    cryptoAES128 d;
    d.SetKey(key.data());
    d.SetIV(iv.data());
    std::vector<uint8_t> out(64, 0xEE);
    // The buffer starts as 0xEE, so any byte the call failed to write would show.
    d.Decrypt(out.data(), encrypted.data(), 16);
    EXPECT_EQ(Hex(out.data(), 16), Hex(plain.data(), 16));
    // The next call continues the chain.
    d.Decrypt(out.data() + 16, encrypted.data() + 16, 48);
    EXPECT_EQ(Hex(out), Hex(plain));
}

TEST(Cipher, KeyGivenAfterFirstUseIsIgnored) {
    auto key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
    auto other = Unhex("000102030405060708090a0b0c0d0e0f");
    auto iv = Unhex(kSp800Iv);
    auto plain = Unhex(kSp800Plain);
    cryptoAES128 c;
    c.SetKey(key.data());
    c.SetIV(iv.data());
    std::vector<uint8_t> out(64);
    c.Encrypt(out.data(), plain.data(), 16);
    // After the first Encrypt these calls change nothing: the whole output equals one encryption
    // with the first key and IV.
    c.SetKey(other.data());
    c.SetIV(other.data());
    c.Encrypt(out.data() + 16, plain.data() + 16, 48);
    EXPECT_EQ(Hex(out), Hex(RunCipher("aes128-cbc", key, iv, plain, true)));
}

TEST(Cipher, NoneCopiesBytes) {
    std::unique_ptr<cryptoSSH2> c = NewCipher("none");
    ASSERT_NE(c, nullptr);
    // The none cipher reports 8-byte blocks and no key, and it copies its input unchanged, in
    // place as well.
    EXPECT_EQ(c->BlockSize(), 8u);
    EXPECT_EQ(c->KeyLength(), 0u);
    std::vector<uint8_t> in = Unhex("0001020304050607"), out(8);
    c->Encrypt(out.data(), in.data(), 8);
    EXPECT_EQ(out, in);
    c->Decrypt(in.data(), in.data(), 8);  // in place
    EXPECT_EQ(out, in);
}

TEST(Cipher, TableRowsMatchTheirObjects) {
    for (const CipherAlgorithm& a : CipherAlgorithms()) {
        SCOPED_TRACE(a.name);
        std::unique_ptr<cryptoSSH2> c = NewCipher(a.name);
        ASSERT_NE(c, nullptr) << "library lacks the cipher";
        EXPECT_STREQ(c->Name(), a.name);
        EXPECT_EQ(c->BlockSize(), a.blockSize);
        EXPECT_EQ(c->KeyLength(), a.keySize);
        EXPECT_EQ(c->IvLength(), a.ivSize);
        // No table row has an authentication tag.
        EXPECT_EQ(a.tagSize, 0u);
        // Lookup returns the address of the same table row, not a copy.
        EXPECT_EQ(FindCipherAlgorithm(a.name), &a);

        // Every cipher round-trips a few blocks split over two calls.
        std::vector<uint8_t> key(a.keySize, 0x42), iv(a.ivSize, 0x24);
        // Five blocks of bytes i*7, truncated to 8 bits.
        std::vector<uint8_t> plain(a.blockSize * 5);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
        // Objects come from the row's create function rather than NewCipher, so both ways of
        // making a cipher are exercised.
        std::unique_ptr<cryptoSSH2> enc = a.create(), dec = a.create();
        enc->SetKey(key.data());
        enc->SetIV(iv.data());
        dec->SetKey(key.data());
        dec->SetIV(iv.data());
        std::vector<uint8_t> e(plain.size()), d(plain.size());
        enc->Encrypt(e.data(), plain.data(), plain.size());
        // Decryption is split after the first block to test chaining across calls.
        dec->Decrypt(d.data(), e.data(), a.blockSize);
        dec->Decrypt(d.data() + a.blockSize, e.data() + a.blockSize, plain.size() - a.blockSize);
        EXPECT_EQ(d, plain);
        // Only none may leave the data unchanged.
        if (std::string_view(a.name) != "none") {
            EXPECT_NE(e, plain);
        }
    }
    // NewCipher gives no object for the GCM name.
    EXPECT_EQ(NewCipher("aes128-gcm@openssh.com"), nullptr);
    // Names are matched with their case, so the upper-case spelling is not found.
    EXPECT_EQ(FindCipherAlgorithm("AES128-CBC"), nullptr);
}

}  // namespace
}  // namespace qv
