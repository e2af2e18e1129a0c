#include "crypto/CryptoTable.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "CryptoTestUtil.h"
#include "crypto/Cipher.h"
#include "crypto/SSHKeyPair.h"

namespace qv {
namespace {

// The stand-in libraries built beside this test program (see
// tests/unit/crypto/stub/FipsStub.cpp).
std::string Stub(const char* variant) {
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    return (exe.parent_path() / "fips_stubs" / (std::string("qv_fips_stub_") + variant + ".so"))
        .string();
}

// The file of the libcrypto this program is linked against.
std::string BuiltinLibraryFile() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&::EVP_MD_fetch), &info) || !info.dli_fname) return {};
    return info.dli_fname;
}

bool SlotsAreBuiltin() {
    return Crypto().EVP_MD_fetch == &::EVP_MD_fetch && Crypto().X509_free == &::X509_free &&
           Crypto().OPENSSL_init_crypto == &::OPENSSL_init_crypto;
}

// The library works after a binding: a cipher from each provider and a digest.
void ExpectWorkingBuiltin() {
    EXPECT_FALSE(FipsLibraryActive());
    EXPECT_TRUE(SlotsAreBuiltin());
    EXPECT_NE(NewCipher("aes128-ctr"), nullptr);
    EXPECT_NE(NewCipher("blowfish-cbc"), nullptr) << "legacy provider";
    EXPECT_NE(NewCipher("cast128-cbc"), nullptr) << "legacy provider";
    uint8_t out[kMaxDigestLength];
    EXPECT_EQ(ComputeDigest(DigestKind::kSHA256, "abc", 3, out), 32u);
}

class Binding : public ::testing::Test {
  protected:
    void TearDown() override {
        // Every test leaves the built-in binding behind.
        EXPECT_EQ(BindCryptoProvider(nullptr), 0);
        ExpectWorkingBuiltin();
    }
};

TEST_F(Binding, BuiltinBindingIsRepeatable) {
    ExpectWorkingBuiltin();
    EXPECT_EQ(BindCryptoProvider(nullptr), 0);
    EXPECT_EQ(BindCryptoProvider(""), 0);
    ExpectWorkingBuiltin();
    EXPECT_TRUE(CryptoLibraryInitialised());
    InitCryptoLibrary();  // once per process; a second call changes nothing
    EXPECT_TRUE(CryptoLibraryInitialised());
}

TEST_F(Binding, CleanupAtExitAndInitialisationAgain) {
    CleanupCryptoLibrary();
    EXPECT_FALSE(CryptoLibraryInitialised());
    CleanupCryptoLibrary();  // without initialisation: nothing to do
    // Initialisation alone binds the built-in library with its providers.
    InitCryptoLibrary();
    EXPECT_TRUE(CryptoLibraryInitialised());
    ExpectWorkingBuiltin();
}

TEST_F(Binding, FailedFipsBindingsFallBackToTheBuiltinLibrary) {
    ASSERT_TRUE(std::filesystem::exists(Stub("complete"))) << Stub("complete");
    struct Case {
        const char* what;
        std::string file;
        int result;
    } cases[] = {
        {"no such file", "/nonexistent/libcrypto.so.3", kErrFipsLoad},
        {"not a library", test::DataFile("rsa1024.pem"), kErrFipsLoad},
        {"exports only the FIPS query", Stub("mode_only"), kErrFipsLoad},
        {"lacks the last entry point", Stub("without_last"), kErrFipsLoad},
        {"FIPS cannot be enabled", Stub("refusing"), kErrFipsInit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(BindCryptoProvider(c.file.c_str()), c.result);
        ExpectWorkingBuiltin();
    }
}

TEST_F(Binding, LibcryptoWithoutFipsProviderCannotEnableFips) {
    std::string file = BuiltinLibraryFile();
    ASSERT_FALSE(file.empty());
    const char* modules = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
    ASSERT_NE(modules, nullptr);
    if (std::filesystem::exists(std::filesystem::path(modules) / "fips.so"))
        GTEST_SKIP() << "this machine has the FIPS provider";
    EXPECT_EQ(BindCryptoProvider(file.c_str()), kErrFipsInit);
    ExpectWorkingBuiltin();
    EXPECT_FALSE(EVP_default_properties_is_fips_enabled(nullptr));
}

TEST_F(Binding, CompleteLibraryIsBoundThenReplaced) {
    std::string stub = Stub("complete");
    ASSERT_EQ(BindCryptoProvider(stub.c_str()), 0);
    EXPECT_TRUE(FipsLibraryActive());
    // Every slot now points into the named file; nothing is called through
    // them here, the stub's functions do nothing.
    Dl_info first{}, last{};
    ASSERT_TRUE(dladdr(reinterpret_cast<void*>(Crypto().OPENSSL_init_crypto), &first));
    ASSERT_TRUE(dladdr(reinterpret_cast<void*>(Crypto().X509_free), &last));
    EXPECT_EQ(std::filesystem::path(first.dli_fname).filename(), "qv_fips_stub_complete.so");
    EXPECT_EQ(std::filesystem::path(last.dli_fname).filename(), "qv_fips_stub_complete.so");
    EXPECT_FALSE(SlotsAreBuiltin());
    // Binding again first undoes this one (TearDown checks the result).
}

TEST_F(Binding, ServerPropertyCarriesKeysAcrossRebinding) {
    CSSHKeyPair keys;
    ASSERT_EQ(keys.Load(test::DataFile("ecdsa256.pem"), std::nullopt), 0);
    ASSERT_EQ(keys.Load(test::DataFile("rsa1024.pem"), std::nullopt), 0);
    std::vector<uint8_t> rsaBefore, ecBefore, after;
    ASSERT_EQ(keys.PublicBlobBytes(kKeyRSA, rsaBefore), 0);
    ASSERT_EQ(keys.PublicBlobBytes(kKeyEC, ecBefore), 0);
    EVP_PKEY* original = keys.Key(kKeyRSA);

    EXPECT_EQ(SwitchFipsLibrary(keys, true, Stub("complete")), kErrFipsServerRunning);
    EXPECT_FALSE(FipsLibraryActive());
    EXPECT_EQ(keys.Key(kKeyRSA), original);
    EXPECT_EQ(SwitchFipsLibrary(keys, false, ""), 0);  // already off: nothing to do
    EXPECT_EQ(keys.Key(kKeyRSA), original);

    // A failing FIPS library: the code comes back, the keys are re-made by
    // the built-in library and are the same keys.
    EXPECT_EQ(SwitchFipsLibrary(keys, false, Stub("refusing")), kErrFipsInit);
    EXPECT_FALSE(FipsLibraryActive());
    ASSERT_TRUE(keys.HasKey(kKeyRSA));
    ASSERT_TRUE(keys.HasKey(kKeyEC));
    EXPECT_FALSE(keys.HasKey(kKeyDSA));
    ASSERT_EQ(keys.PublicBlobBytes(kKeyRSA, after), 0);
    EXPECT_EQ(after, rsaBefore);
    ASSERT_EQ(keys.PublicBlobBytes(kKeyEC, after), 0);
    EXPECT_EQ(after, ecBefore);
    std::vector<uint8_t> sig;
    EXPECT_EQ(keys.Signer("ssh-rsa")->Sign(sig, rsaBefore.data(), 8), 0);
}

TEST(SystemRandom, FillsFromTheOperatingSystem) {
    uint8_t a[64] = {}, b[64] = {};
    EXPECT_EQ(SystemRandomBytes(a, sizeof a), 1);
    EXPECT_EQ(SystemRandomBytes(b, sizeof b), 1);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    uint8_t zero[64] = {};
    EXPECT_NE(std::memcmp(a, zero, sizeof a), 0);
    EXPECT_EQ(SystemRandomBytes(nullptr, 0), 1);
    std::vector<uint8_t> big(1 << 20);
    EXPECT_EQ(SystemRandomBytes(big.data(), big.size()), 1);
}

TEST(CryptoErrors, QueueTextIsTakenAndCleared) {
    EXPECT_EQ(CryptoErrorText(), "");
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    EXPECT_NE(CryptoErrorText().find("bad decrypt"), std::string::npos);
    EXPECT_EQ(CryptoErrorText(), "");
}

}  // namespace
}  // namespace qv
