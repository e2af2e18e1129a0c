// Owning handles for library objects. Each deleter frees through the bound
// CryptoTable, so an object is always released by the library that made it
// (callers must not keep such objects across a re-binding).
#pragma once

#include <memory>

#include "crypto/CryptoTable.h"

namespace qv {

#define QV_CRYPTO_HANDLE(Alias, Type, FreeFn) \
    struct Alias##Deleter {                   \
        void operator()(Type* p) const {      \
            if (p) Crypto().FreeFn(p);        \
        }                                     \
    };                                        \
    using Alias = std::unique_ptr<Type, Alias##Deleter>;

QV_CRYPTO_HANDLE(BnPtr, BIGNUM, BN_clear_free)
QV_CRYPTO_HANDLE(BnCtxPtr, BN_CTX, BN_CTX_free)
QV_CRYPTO_HANDLE(PkeyPtr, EVP_PKEY, EVP_PKEY_free)
QV_CRYPTO_HANDLE(PkeyCtxPtr, EVP_PKEY_CTX, EVP_PKEY_CTX_free)
QV_CRYPTO_HANDLE(MdPtr, EVP_MD, EVP_MD_free)
QV_CRYPTO_HANDLE(MdCtxPtr, EVP_MD_CTX, EVP_MD_CTX_free)
QV_CRYPTO_HANDLE(CipherPtr, EVP_CIPHER, EVP_CIPHER_free)
QV_CRYPTO_HANDLE(CipherCtxPtr, EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)
QV_CRYPTO_HANDLE(MacPtr, EVP_MAC, EVP_MAC_free)
QV_CRYPTO_HANDLE(MacCtxPtr, EVP_MAC_CTX, EVP_MAC_CTX_free)
QV_CRYPTO_HANDLE(EcGroupPtr, EC_GROUP, EC_GROUP_free)
QV_CRYPTO_HANDLE(EcPointPtr, EC_POINT, EC_POINT_clear_free)
QV_CRYPTO_HANDLE(DsaSigPtr, DSA_SIG, DSA_SIG_free)
QV_CRYPTO_HANDLE(EcdsaSigPtr, ECDSA_SIG, ECDSA_SIG_free)
QV_CRYPTO_HANDLE(BioPtr, BIO, BIO_free)
QV_CRYPTO_HANDLE(ParamBldPtr, OSSL_PARAM_BLD, OSSL_PARAM_BLD_free)
QV_CRYPTO_HANDLE(ParamsPtr, OSSL_PARAM, OSSL_PARAM_free)
QV_CRYPTO_HANDLE(X509Ptr, X509, X509_free)

#undef QV_CRYPTO_HANDLE

}  // namespace qv
