// CryptoTable: the one way the component reaches libcrypto.
//
// Every libcrypto function the component calls has a slot here, typed as the
// library's own prototype. The table starts out bound to the libcrypto the
// program is linked against ("built-in"); BindCryptoProvider can re-bind every
// slot to the functions of another libcrypto file that has been switched into
// FIPS mode. Code of the component calls Crypto().Name(...) and never the
// library directly, so a re-binding reaches every call.
//
// Threads: the table is written only by BindCryptoProvider, which runs while no
// connection exists (program start, or the server object's FipsLibrary property
// with the server stopped). Reading it needs no lock. OpenSSL 3 does its own
// locking, so nothing else has to be installed for threads.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/CryptoEntryPoints.h"

namespace qv {

struct CryptoTable {
#define QV_CRYPTO_SLOT(name) decltype(&::name) name;
    QV_CRYPTO_ENTRY_POINTS(QV_CRYPTO_SLOT)
#undef QV_CRYPTO_SLOT
};

namespace detail {
extern CryptoTable g_cryptoTable;
}

// The bound table. Valid from static initialisation on (built-in binding).
inline const CryptoTable& Crypto() {
    return detail::g_cryptoTable;
}

// Error numbers of the binding.
inline constexpr int kErrFipsLoad = 33016;  // "Unable to load FIPS library."
inline constexpr int kErrFipsInit = 33017;  // "FIPS library failed to initialize."
inline constexpr int kErrFipsServerRunning =
    33018;  // "Cannot change FIPS library at this time. Stop first."
inline constexpr int kErrFipsProtocol = 33019;  // "Invalid protocol when FIPS is used."

// Binds the table. A null or empty name binds the built-in library (and loads
// its "default" and "legacy" providers, the latter for Blowfish and CAST5).
// A name is a libcrypto file to load: every slot is looked up in it by name,
// FIPS is enabled there (the "fips" and "base" providers, then the "fips=yes"
// default property), and the table is bound to it. Returns 0, kErrFipsLoad
// (the file does not load or lacks a name) or kErrFipsInit (FIPS cannot be
// enabled). After any return the table is completely bound: to the named
// library on success, to the built-in one otherwise. Each call first undoes
// what the previous binding set up.
int BindCryptoProvider(const char* libraryFile);

// True while the table is bound to an external FIPS library.
bool FipsLibraryActive();

// One-time library initialisation (error strings, algorithm tables, the
// configuration file). Safe to call from several threads; runs once per
// process. The first server object calls it. Without an earlier
// BindCryptoProvider it makes the built-in binding first.
void InitCryptoLibrary();
bool CryptoLibraryInitialised();

// Clean-up at program end: returns to the built-in binding, unloads the
// providers this module loaded and clears the error queue. Does nothing when
// InitCryptoLibrary never ran. Library calls after this are not supported.
void CleanupCryptoLibrary();

// Fills buffer with bytes from the operating system's generator (getrandom).
// Returns 1 on success, 0 on failure (the buffer's contents are then unusable).
int SystemRandomBytes(void* buffer, size_t length);

// Text of the oldest error in the library's queue ("" when empty); the queue
// is cleared. For diagnostics in logs and test failures.
std::string CryptoErrorText();

}  // namespace qv
