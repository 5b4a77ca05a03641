// The decoders that EVP_PKEY_read_buffer tries, declared here so that the key
// reader needs no header of the modules that define them: the PKCS#8 module
// (PKCS8_PRIV_KEY_INFO, EVP_PKCS82PKEY), the PKCS#12 decryption
// (PKCS12_decrypt_d2i), the GOST R 34.10-94 and EC GOST key codecs, and the
// PEM module in a higher layer (PEM_read_bio_PrivateKey). Each definition
// keeps the declaration below.
#pragma once

#include "core/openssl.hpp"
#include "core/x509_algor.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

struct PKCS8_PRIV_KEY_INFO;

PKCS8_PRIV_KEY_INFO* d2i_PKCS8_PRIV_KEY_INFO(PKCS8_PRIV_KEY_INFO** a, const unsigned char** pp, long length);
void PKCS8_PRIV_KEY_INFO_free(PKCS8_PRIV_KEY_INFO* p8);
EVP_PKEY* EVP_PKCS82PKEY(PKCS8_PRIV_KEY_INFO* p8);

// Decrypts oct with the algorithm and password and decodes the plaintext
// (wiped) with d2i; the object, or NULL.
using PKCS12_d2i_fn = void* (*)(void** a, const unsigned char** pp, long length);
using PKCS12_free_fn = void (*)(void* a);
void* PKCS12_decrypt_d2i(X509_ALGOR* algor, PKCS12_d2i_fn d2i, PKCS12_free_fn free_func, const char* pass,
                         int passlen, ::ASN1_STRING* oct, int seq);

ECGOST* d2i_ECGOSTPrivateKey(ECGOST** key, const unsigned char** in, long len);
GOSTS* d2i_R3410PrivateKey(GOSTS** key, const unsigned char** in, long len);

EVP_PKEY* PEM_read_bio_PrivateKey(::BIO* bp, EVP_PKEY** x, pem_password_cb cb, void* u);

}  // namespace vorna
