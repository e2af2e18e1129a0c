// Stand-in libcrypto files for the binding tests. Every function returns 1
// and does nothing else; the binding only looks names up and, on success,
// nothing calls into the stub before the test binds the built-in library
// again. Variants:
//   MODE_ONLY      exports only the FIPS query              -> 33016
//   WITHOUT_LAST   FIPS functions and every entry but the last -> 33016
//   COMPLETE       FIPS already on, every entry             -> bound
//   REFUSING       every entry, FIPS off and cannot be enabled -> 33017
#include "crypto/CryptoEntryPoints.h"

#define QV_STUB_FUNCTION(name)                                      \
    extern "C" __attribute__((visibility("default"))) long name() { \
        return 1;                                                   \
    }

#if defined(QV_FIPS_STUB_REFUSING)
extern "C" __attribute__((visibility("default"))) long EVP_default_properties_is_fips_enabled() {
    return 0;
}
extern "C" __attribute__((visibility("default"))) long EVP_default_properties_enable_fips() {
    return 0;
}
#else
QV_STUB_FUNCTION(EVP_default_properties_is_fips_enabled)
#if !defined(QV_FIPS_STUB_MODE_ONLY)
QV_STUB_FUNCTION(EVP_default_properties_enable_fips)
#endif
#endif

#if !defined(QV_FIPS_STUB_MODE_ONLY)
QV_STUB_FUNCTION(OSSL_PROVIDER_available)
QV_CRYPTO_ENTRY_POINTS_BUT_LAST(QV_STUB_FUNCTION)
#if !defined(QV_FIPS_STUB_WITHOUT_LAST)
QV_CRYPTO_ENTRY_POINTS_LAST(QV_STUB_FUNCTION)
#endif
#endif
