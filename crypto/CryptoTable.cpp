#include "crypto/CryptoTable.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/random.h>

#include <atomic>
#include <mutex>

namespace qv {
namespace {

// The slots bound to the library the program is linked against, in list order.
const CryptoTable kBuiltinTable = {
#define QV_BUILTIN_SLOT(name) &::name,
    QV_CRYPTO_ENTRY_POINTS(QV_BUILTIN_SLOT)
#undef QV_BUILTIN_SLOT
};

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime refuses RTLD_DEEPBIND.
constexpr int kDlopenFlags = RTLD_NOW | RTLD_LOCAL;
#else
// A second libcrypto must resolve its own symbols, not the built-in one's.
constexpr int kDlopenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

using FipsEnableFn = int (*)(OSSL_LIB_CTX*, int);
using FipsIsEnabledFn = int (*)(OSSL_LIB_CTX*);

// What a binding set up, so the next binding can undo it.
struct BindingState {
    std::mutex mutex;
    // FIPS binding: the loaded file and what was switched on inside it.
    void* fipsHandle = nullptr;
    FipsEnableFn fipsEnable = nullptr;
    FipsIsEnabledFn fipsIsEnabled = nullptr;
    decltype(&::OSSL_PROVIDER_unload) fipsProviderUnload = nullptr;
    OSSL_PROVIDER* fipsProviders[2] = {nullptr, nullptr};  // "fips", "base"
    bool fipsEnabledHere = false;
    // Built-in binding: providers loaded into the default library context.
    OSSL_PROVIDER* builtinProviders[2] = {nullptr, nullptr};  // "default", "legacy"
    bool builtinProvidersTried = false;
    bool initialised = false;
};

BindingState& State() {
    static BindingState state;
    return state;
}

std::atomic<bool> g_fipsActive{false};

// Switches FIPS off again inside the external library and unloads it.
void UndoFipsBinding(BindingState& s) {
    if (!s.fipsHandle) return;
    if (s.fipsEnabledHere && s.fipsEnable) s.fipsEnable(nullptr, 0);
    for (OSSL_PROVIDER*& p : s.fipsProviders) {
        if (p && s.fipsProviderUnload) s.fipsProviderUnload(p);
        p = nullptr;
    }
    dlclose(s.fipsHandle);
    s.fipsHandle = nullptr;
    s.fipsEnable = nullptr;
    s.fipsIsEnabled = nullptr;
    s.fipsProviderUnload = nullptr;
    s.fipsEnabledHere = false;
}

void BindBuiltin(BindingState& s) {
    detail::g_cryptoTable = kBuiltinTable;
    g_fipsActive = false;
    if (!s.builtinProvidersTried) {
        // Loading one provider explicitly stops the automatic loading of
        // "default", so both are named. Without the legacy module Blowfish
        // and CAST5 are simply unavailable.
        s.builtinProvidersTried = true;
        s.builtinProviders[0] = kBuiltinTable.OSSL_PROVIDER_load(nullptr, "default");
        s.builtinProviders[1] = kBuiltinTable.OSSL_PROVIDER_load(nullptr, "legacy");
        kBuiltinTable.ERR_clear_error();
    }
}

template <typename Fn>
bool LookUp(void* handle, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(dlsym(handle, name));
    return slot != nullptr;
}

// Steps of a FIPS binding after the file is loaded; 0 or an error number. On
// failure the caller undoes whatever this set up.
int BindFips(BindingState& s) {
    decltype(&::OSSL_PROVIDER_load) providerLoad = nullptr;
    decltype(&::OSSL_PROVIDER_available) providerAvailable = nullptr;
    if (!LookUp(s.fipsHandle, "EVP_default_properties_enable_fips", s.fipsEnable) ||
        !LookUp(s.fipsHandle, "EVP_default_properties_is_fips_enabled", s.fipsIsEnabled) ||
        !LookUp(s.fipsHandle, "OSSL_PROVIDER_load", providerLoad) ||
        !LookUp(s.fipsHandle, "OSSL_PROVIDER_available", providerAvailable) ||
        !LookUp(s.fipsHandle, "OSSL_PROVIDER_unload", s.fipsProviderUnload))
        return kErrFipsLoad;

    if (!s.fipsIsEnabled(nullptr) || !providerAvailable(nullptr, "fips")) {
        // The "base" provider supplies the PEM encoders and decoders.
        s.fipsProviders[0] = providerLoad(nullptr, "fips");
        if (!s.fipsProviders[0]) return kErrFipsInit;
        s.fipsProviders[1] = providerLoad(nullptr, "base");
        if (!s.fipsProviders[1]) return kErrFipsInit;
        if (!s.fipsEnable(nullptr, 1)) return kErrFipsInit;
        s.fipsEnabledHere = true;
    }

    CryptoTable table{};
#define QV_FIPS_SLOT(name) \
    if (!LookUp(s.fipsHandle, #name, table.name)) return kErrFipsLoad;
    QV_CRYPTO_ENTRY_POINTS(QV_FIPS_SLOT)
#undef QV_FIPS_SLOT
    detail::g_cryptoTable = table;
    g_fipsActive = true;
    return 0;
}

}  // namespace

namespace detail {
CryptoTable g_cryptoTable = kBuiltinTable;
}

int BindCryptoProvider(const char* libraryFile) {
    BindingState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    UndoFipsBinding(s);
    BindBuiltin(s);
    if (!libraryFile || !*libraryFile) return 0;

    s.fipsHandle = dlopen(libraryFile, kDlopenFlags);
    int result = s.fipsHandle ? BindFips(s) : kErrFipsLoad;
    if (result != 0) {
        UndoFipsBinding(s);
        BindBuiltin(s);
        // A failed provider load leaves entries in the built-in error queue
        // when the named file is the built-in library itself.
        kBuiltinTable.ERR_clear_error();
    }
    return result;
}

bool FipsLibraryActive() {
    return g_fipsActive;
}

void InitCryptoLibrary() {
    BindingState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.initialised) return;
    s.initialised = true;
    // A process that never bound explicitly gets the built-in binding with
    // its providers.
    if (!s.fipsHandle && !s.builtinProvidersTried) BindBuiltin(s);
    Crypto().OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                     OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG,
                                 nullptr);
}

bool CryptoLibraryInitialised() {
    BindingState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.initialised;
}

void CleanupCryptoLibrary() {
    BindingState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised) return;
    s.initialised = false;
    UndoFipsBinding(s);
    detail::g_cryptoTable = kBuiltinTable;
    g_fipsActive = false;
    for (OSSL_PROVIDER*& p : s.builtinProviders) {
        if (p) kBuiltinTable.OSSL_PROVIDER_unload(p);
        p = nullptr;
    }
    s.builtinProvidersTried = false;
    kBuiltinTable.ERR_clear_error();
}

int SystemRandomBytes(void* buffer, size_t length) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 1;
}

std::string CryptoErrorText() {
    unsigned long code = Crypto().ERR_get_error();
    Crypto().ERR_clear_error();
    if (code == 0) return {};
    char text[256];
    Crypto().ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace qv
