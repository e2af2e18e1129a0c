// The libcrypto entry points of CryptoTable, in binding order. Each is looked
// up by exactly this export name when the table is bound to another library
// file. This header has no includes so that stand-in libraries for tests can
// be generated from it.
//
// To call a new library function from the component: add its name here (the
// slot takes the library's own prototype).
#pragma once

// clang-format off
#define QV_CRYPTO_ENTRY_POINTS_BUT_LAST(X)                                              \
    /* library set-up, providers, errors */                                             \
    X(OPENSSL_init_crypto) X(OSSL_PROVIDER_load) X(OSSL_PROVIDER_unload)                \
    X(ERR_get_error) X(ERR_clear_error) X(ERR_error_string_n) X(CRYPTO_free)            \
    /* big numbers */                                                                   \
    X(BN_new) X(BN_clear_free) X(BN_bin2bn) X(BN_bn2bin) X(BN_bn2binpad) X(BN_bn2dec)   \
    X(BN_hex2bn) X(BN_num_bits) X(BN_is_bit_set) X(BN_is_negative) X(BN_cmp)            \
    X(BN_set_word) X(BN_sub) X(BN_value_one) X(BN_priv_rand)                            \
    X(BN_mod_exp_mont_consttime) X(BN_CTX_new) X(BN_CTX_free)                           \
    /* symmetric ciphers */                                                             \
    X(EVP_CIPHER_fetch) X(EVP_CIPHER_free) X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) \
    X(EVP_CipherInit_ex) X(EVP_CIPHER_CTX_set_key_length) X(EVP_CIPHER_CTX_set_padding) \
    X(EVP_CipherUpdate)                                                                 \
    /* digests and HMAC */                                                              \
    X(EVP_MD_fetch) X(EVP_MD_free) X(EVP_MD_get_size) X(EVP_MD_CTX_new)                 \
    X(EVP_MD_CTX_free) X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex)   \
    X(EVP_MAC_fetch) X(EVP_MAC_free) X(EVP_MAC_CTX_new) X(EVP_MAC_CTX_free)             \
    X(EVP_MAC_init) X(EVP_MAC_update) X(EVP_MAC_final)                                  \
    X(OSSL_PARAM_construct_utf8_string) X(OSSL_PARAM_construct_end)                     \
    /* keys: construction, parameters, generation */                                    \
    X(OSSL_PARAM_BLD_new) X(OSSL_PARAM_BLD_free) X(OSSL_PARAM_BLD_push_BN)              \
    X(OSSL_PARAM_BLD_push_utf8_string) X(OSSL_PARAM_BLD_push_octet_string)              \
    X(OSSL_PARAM_BLD_to_param) X(OSSL_PARAM_free)                                       \
    X(EVP_PKEY_free) X(EVP_PKEY_up_ref) X(EVP_PKEY_eq) X(EVP_PKEY_get_base_id)          \
    X(EVP_PKEY_get_bits) X(EVP_PKEY_get_size) X(EVP_PKEY_get_bn_param)                  \
    X(EVP_PKEY_get_octet_string_param) X(EVP_PKEY_get_utf8_string_param)                \
    X(EVP_PKEY_todata) X(EVP_PKEY_fromdata_init) X(EVP_PKEY_fromdata)                   \
    X(EVP_PKEY_CTX_new_from_name) X(EVP_PKEY_CTX_new_from_pkey) X(EVP_PKEY_CTX_free)    \
    X(EVP_PKEY_keygen_init) X(EVP_PKEY_paramgen_init) X(EVP_PKEY_generate)              \
    X(EVP_PKEY_CTX_set_rsa_keygen_bits) X(EVP_PKEY_CTX_set1_rsa_keygen_pubexp)          \
    X(EVP_PKEY_CTX_set_dsa_paramgen_bits) X(EVP_PKEY_CTX_set_dsa_paramgen_q_bits)       \
    X(EVP_PKEY_CTX_set_group_name)                                                      \
    /* signatures */                                                                    \
    X(EVP_DigestSignInit_ex) X(EVP_DigestSign) X(EVP_DigestVerifyInit_ex)               \
    X(EVP_DigestVerify) X(EVP_PKEY_sign_init) X(EVP_PKEY_sign) X(EVP_PKEY_verify_init)  \
    X(EVP_PKEY_verify) X(DSA_SIG_new) X(DSA_SIG_free) X(DSA_SIG_get0) X(DSA_SIG_set0)   \
    X(d2i_DSA_SIG) X(i2d_DSA_SIG) X(ECDSA_SIG_new) X(ECDSA_SIG_free) X(ECDSA_SIG_get0)  \
    X(ECDSA_SIG_set0) X(d2i_ECDSA_SIG) X(i2d_ECDSA_SIG)                                 \
    /* EC groups and points, ECDH */                                                    \
    X(EC_GROUP_new_by_curve_name) X(EC_GROUP_new_from_params) X(EC_GROUP_free)          \
    X(EC_GROUP_cmp) X(EC_GROUP_get0_order) X(EC_GROUP_get_field_type)                   \
    X(EC_curve_nist2nid) X(OBJ_txt2nid) X(EC_POINT_new) X(EC_POINT_clear_free)          \
    X(EC_POINT_oct2point) X(EC_POINT_point2oct) X(EC_POINT_is_at_infinity)              \
    X(EC_POINT_mul) X(EC_POINT_get_affine_coordinates) X(EVP_PKEY_derive_init)          \
    X(EVP_PKEY_derive_set_peer) X(EVP_PKEY_derive)                                      \
    /* PEM files, base64, certificates */                                               \
    X(BIO_new_file) X(BIO_new_fd) X(BIO_free) X(PEM_read_bio_PrivateKey)                \
    X(PEM_write_bio_PrivateKey_traditional) X(EVP_EncodeBlock) X(d2i_X509)              \
    X(X509_get0_pubkey)

#define QV_CRYPTO_ENTRY_POINTS_LAST(X) X(X509_free)
// clang-format on

#define QV_CRYPTO_ENTRY_POINTS(X) QV_CRYPTO_ENTRY_POINTS_BUT_LAST(X) QV_CRYPTO_ENTRY_POINTS_LAST(X)
